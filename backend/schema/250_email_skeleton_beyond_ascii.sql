-- Two ASCII addresses are two mailboxes, however alike they print ("rn" and
-- "m", a digit zero and an o): an ASCII address is compared by skeleton only
-- with addresses beyond ASCII, which this index finds (the condition is the
-- server's, see auth/address_text.cpp: a length in characters other than the
-- length in bytes).
CREATE INDEX auth_users_email_skeleton_beyond_ascii ON auth_users(email_skeleton)
    WHERE length(email) <> length(CAST(email AS BLOB));
