-- The public profile row of every account. The client reads `email_confirmed`
-- and merges the profile columns in; `email_confirmed` follows the account's
-- confirmation and is never taken from a client.

CREATE TABLE users (
    id                  uuid PRIMARY KEY REFERENCES auth_users(id) ON DELETE CASCADE,
    email               text,
    first_name          text,
    last_name           text,
    country             text,
    hear_about          text,
    hear_about_details  text,
    is_online           boolean NOT NULL DEFAULT 0,
    email_confirmed     boolean NOT NULL DEFAULT 0,
    created_at          timestamptz NOT NULL DEFAULT (now()),
    updated_at          timestamptz NOT NULL DEFAULT (now())
);

-- Accounts made before this table get their row now, new ones with the account.
INSERT OR IGNORE INTO users (id, email, email_confirmed)
    SELECT id, email, email_confirmed_at IS NOT NULL FROM auth_users;

CREATE TRIGGER users_row_for_new_account AFTER INSERT ON auth_users
BEGIN
    INSERT OR IGNORE INTO users (id, email, email_confirmed)
        VALUES (NEW.id, NEW.email, NEW.email_confirmed_at IS NOT NULL);
END;

-- The confirmation of the account (sign-up link, e-mail change) decides the flag.
CREATE TRIGGER users_confirmation_follows_account AFTER UPDATE OF email_confirmed_at ON auth_users
BEGIN
    UPDATE users SET email_confirmed = (NEW.email_confirmed_at IS NOT NULL) WHERE id = NEW.id;
END;

-- Whatever a client writes into the flag, the account's state is put back.
CREATE TRIGGER users_confirmation_on_insert AFTER INSERT ON users
BEGIN
    UPDATE users SET email_confirmed = COALESCE((SELECT a.email_confirmed_at IS NOT NULL FROM auth_users a WHERE a.id = NEW.id), 0)
        WHERE id = NEW.id;
END;

CREATE TRIGGER users_confirmation_on_update AFTER UPDATE OF email_confirmed ON users
BEGIN
    UPDATE users SET email_confirmed = COALESCE((SELECT a.email_confirmed_at IS NOT NULL FROM auth_users a WHERE a.id = NEW.id), 0)
        WHERE id = NEW.id;
END;
