-- Skeletons are now taken of the case-folded address and folded once more
-- (a digit zero, whose skeleton is a capital O, prints as an o), so every
-- account's skeleton is computed again by the server's email_skeleton().
UPDATE auth_users SET email_skeleton = email_skeleton(email);
