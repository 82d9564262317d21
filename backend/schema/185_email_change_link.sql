-- The confirmation mail of an e-mail change also carries a link (for the
-- road that ends on "open it and confirm"): only the link token's hash is
-- kept, replaced by every new mail and cleared when the change completes.
ALTER TABLE pending_email_changes ADD COLUMN link_hash TEXT;
CREATE INDEX pending_email_changes_link ON pending_email_changes(link_hash);
