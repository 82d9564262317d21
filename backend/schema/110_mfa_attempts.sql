-- Wrong second-factor codes: counted per challenge (a challenge dies after
-- a few) and per factor over a window (verification is then refused for
-- a while).
ALTER TABLE auth_mfa_challenges ADD COLUMN failed_attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE auth_mfa_factors ADD COLUMN recent_failures INTEGER NOT NULL DEFAULT 0;
ALTER TABLE auth_mfa_factors ADD COLUMN failures_since INTEGER NOT NULL DEFAULT 0;
