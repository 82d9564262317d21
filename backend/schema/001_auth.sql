-- Authentication and object storage. Times are integer milliseconds since
-- the epoch on the server clock. Secrets that only need to be recognised
-- (refresh tokens, mail-link tokens) are kept as SHA-256 hex, never in clear.

CREATE TABLE auth_users (
    id                    TEXT PRIMARY KEY,
    email                 TEXT NOT NULL UNIQUE COLLATE NOCASE,
    encrypted_password    TEXT NOT NULL DEFAULT '',
    email_confirmed_at    INTEGER,
    confirmation_sent_at  INTEGER,
    recovery_sent_at      INTEGER,
    new_email             TEXT,
    email_change_sent_at  INTEGER,
    last_sign_in_at       INTEGER,
    raw_app_meta_data     TEXT NOT NULL DEFAULT '{}',
    raw_user_meta_data    TEXT NOT NULL DEFAULT '{}',
    created_at            INTEGER NOT NULL,
    updated_at            INTEGER NOT NULL
);

CREATE TABLE auth_identities (
    id               TEXT PRIMARY KEY,
    user_id          TEXT NOT NULL REFERENCES auth_users(id) ON DELETE CASCADE,
    provider         TEXT NOT NULL,
    provider_id      TEXT NOT NULL,
    identity_data    TEXT NOT NULL DEFAULT '{}',
    last_sign_in_at  INTEGER,
    created_at       INTEGER NOT NULL,
    updated_at       INTEGER NOT NULL,
    UNIQUE (provider, provider_id)
);
CREATE INDEX auth_identities_user ON auth_identities(user_id);

CREATE TABLE auth_sessions (
    id          TEXT PRIMARY KEY,
    user_id     TEXT NOT NULL REFERENCES auth_users(id) ON DELETE CASCADE,
    aal         TEXT NOT NULL DEFAULT 'aal1',
    amr         TEXT NOT NULL DEFAULT '[]',
    factor_id   TEXT,
    created_at  INTEGER NOT NULL,
    updated_at  INTEGER NOT NULL
);
CREATE INDEX auth_sessions_user ON auth_sessions(user_id);

CREATE TABLE auth_refresh_tokens (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    token_hash  TEXT NOT NULL UNIQUE,
    session_id  TEXT NOT NULL REFERENCES auth_sessions(id) ON DELETE CASCADE,
    user_id     TEXT NOT NULL,
    parent_hash TEXT,
    revoked     INTEGER NOT NULL DEFAULT 0,
    created_at  INTEGER NOT NULL,
    updated_at  INTEGER NOT NULL
);
CREATE INDEX auth_refresh_tokens_session ON auth_refresh_tokens(session_id);

-- A browser sign-in or mail link in progress; its id is the one-time code.
CREATE TABLE auth_flow_states (
    id                     TEXT PRIMARY KEY,
    user_id                TEXT REFERENCES auth_users(id) ON DELETE CASCADE,
    provider               TEXT NOT NULL,
    code_challenge         TEXT NOT NULL DEFAULT '',
    code_challenge_method  TEXT NOT NULL DEFAULT '',
    redirect_to            TEXT NOT NULL DEFAULT '',
    authentication_method  TEXT NOT NULL,
    created_at             INTEGER NOT NULL
);

-- Tokens of mail links (confirmation, recovery, e-mail change).
CREATE TABLE auth_one_time_tokens (
    token_hash             TEXT PRIMARY KEY,
    user_id                TEXT NOT NULL REFERENCES auth_users(id) ON DELETE CASCADE,
    token_type             TEXT NOT NULL,
    redirect_to            TEXT NOT NULL DEFAULT '',
    code_challenge         TEXT NOT NULL DEFAULT '',
    code_challenge_method  TEXT NOT NULL DEFAULT '',
    created_at             INTEGER NOT NULL
);
CREATE INDEX auth_one_time_tokens_user ON auth_one_time_tokens(user_id, token_type);

CREATE TABLE auth_mfa_factors (
    id                  TEXT PRIMARY KEY,
    user_id             TEXT NOT NULL REFERENCES auth_users(id) ON DELETE CASCADE,
    friendly_name       TEXT NOT NULL DEFAULT '',
    factor_type         TEXT NOT NULL,
    status              TEXT NOT NULL DEFAULT 'unverified',
    secret              TEXT NOT NULL,
    last_challenged_at  INTEGER,
    created_at          INTEGER NOT NULL,
    updated_at          INTEGER NOT NULL
);
CREATE INDEX auth_mfa_factors_user ON auth_mfa_factors(user_id);

CREATE TABLE auth_mfa_challenges (
    id           TEXT PRIMARY KEY,
    factor_id    TEXT NOT NULL REFERENCES auth_mfa_factors(id) ON DELETE CASCADE,
    ip_address   TEXT NOT NULL DEFAULT '',
    verified_at  INTEGER,
    created_at   INTEGER NOT NULL
);

CREATE TABLE storage_buckets (
    id          TEXT PRIMARY KEY,
    public      INTEGER NOT NULL DEFAULT 0,
    created_at  INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE storage_objects (
    id             TEXT PRIMARY KEY,
    bucket_id      TEXT NOT NULL REFERENCES storage_buckets(id) ON DELETE CASCADE,
    name           TEXT NOT NULL,
    owner          TEXT,
    mimetype       TEXT NOT NULL DEFAULT 'application/octet-stream',
    cache_control  TEXT NOT NULL DEFAULT 'no-cache',
    size           INTEGER NOT NULL DEFAULT 0,
    metadata       TEXT NOT NULL DEFAULT '{}',
    created_at     INTEGER NOT NULL,
    updated_at     INTEGER NOT NULL,
    UNIQUE (bucket_id, name)
);

-- The public buckets the client addresses by name: bug-report screenshots
-- and support-ticket attachments.
INSERT INTO storage_buckets (id, public, created_at) VALUES ('bug-reports', 1, 0), ('support-attachments', 1, 0);
