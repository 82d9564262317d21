-- The time step of the last code a factor took: a code works once, so a
-- code of that step (or an earlier one) is refused afterwards.
ALTER TABLE auth_mfa_factors ADD COLUMN last_used_step INTEGER NOT NULL DEFAULT 0;
