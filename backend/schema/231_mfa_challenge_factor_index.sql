-- A factor's challenges are looked up, and the old ones removed, by factor.
CREATE INDEX auth_mfa_challenges_factor ON auth_mfa_challenges(factor_id, created_at);
