-- The confusable skeleton of each account's address (see core/address_text.h),
-- so an address that prints like another account's is found by index. The
-- function email_skeleton() is registered on every connection of the server;
-- the triggers keep the column current whoever writes the address.
ALTER TABLE auth_users ADD COLUMN email_skeleton TEXT;
UPDATE auth_users SET email_skeleton = email_skeleton(email);
CREATE INDEX auth_users_email_skeleton ON auth_users(email_skeleton);

CREATE TRIGGER auth_users_skeleton_on_insert AFTER INSERT ON auth_users
BEGIN
    UPDATE auth_users SET email_skeleton = email_skeleton(NEW.email) WHERE id = NEW.id;
END;

CREATE TRIGGER auth_users_skeleton_on_update AFTER UPDATE OF email ON auth_users
BEGIN
    UPDATE auth_users SET email_skeleton = email_skeleton(NEW.email) WHERE id = NEW.id;
END;
