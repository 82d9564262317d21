-- Mailed six-digit codes, pending changes of address and bug reports.
-- Codes are kept only as hashes; times of the code tables are integer
-- milliseconds on the server clock, as in the auth tables.

-- One live code per account and kind ("registration", "twoFactorSetup",
-- "twoFactorDisable"); a new code replaces the previous one.
CREATE TABLE email_otp_codes (
    user_id     TEXT NOT NULL REFERENCES auth_users(id) ON DELETE CASCADE,
    otp_type    TEXT NOT NULL,
    email       TEXT NOT NULL COLLATE NOCASE,
    code_hash   TEXT NOT NULL,
    attempts    INTEGER NOT NULL DEFAULT 0,
    expires_at  INTEGER NOT NULL,
    created_at  INTEGER NOT NULL,
    PRIMARY KEY (user_id, otp_type)
);

-- A change of the account's address waiting for the code mailed to the new
-- address. At most one is 'pending' per account; a newer one supersedes it.
CREATE TABLE pending_email_changes (
    id               TEXT PRIMARY KEY,
    user_id          TEXT NOT NULL REFERENCES auth_users(id) ON DELETE CASCADE,
    old_email        TEXT NOT NULL,
    new_email        TEXT NOT NULL COLLATE NOCASE,
    status           TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'completed', 'superseded')),
    code_hash        TEXT,
    code_expires_at  INTEGER,
    attempts         INTEGER NOT NULL DEFAULT 0,
    created_at       INTEGER NOT NULL,
    expires_at       INTEGER NOT NULL,
    completed_at     INTEGER
);
CREATE INDEX pending_email_changes_user ON pending_email_changes(user_id, status);

CREATE TABLE bug_reports (
    id           uuid PRIMARY KEY DEFAULT (gen_random_uuid()),
    user_id      uuid NOT NULL REFERENCES auth_users(id) ON DELETE CASCADE,
    title        text NOT NULL,
    description  text NOT NULL,
    image_paths  text[] NOT NULL DEFAULT '[]',
    status       text NOT NULL DEFAULT 'pending',
    created_at   timestamptz NOT NULL DEFAULT (now())
);
CREATE INDEX bug_reports_user ON bug_reports(user_id);
