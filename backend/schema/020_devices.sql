-- The devices of each account: one row per registered computer or phone.
-- `device_id` is the hardware id the device reports about itself, `id` the
-- row id other tables refer to. The colour is 8 lower-case hexadecimal
-- digits of its ARGB value.

CREATE TABLE devices (
    id                  uuid PRIMARY KEY DEFAULT (gen_random_uuid()),
    user_id             uuid NOT NULL REFERENCES auth_users(id) ON DELETE CASCADE,
    device_id           text NOT NULL,
    name                text NOT NULL,
    short_name          text,
    icon                text,
    color               text CHECK (color IS NULL OR (length(color) = 8 AND color NOT GLOB '*[^0-9a-f]*')),
    platform            text,
    device_fingerprint  text,
    device_model        text,
    device_brand        text,
    device_name         text,
    system_version      text,
    is_online           boolean NOT NULL DEFAULT 1,
    push_enabled        boolean NOT NULL DEFAULT 1,
    fcm_token           text,
    created_at          timestamptz DEFAULT (now()),
    updated_at          timestamptz DEFAULT (now())
);
CREATE INDEX devices_user ON devices(user_id);
CREATE INDEX devices_user_hardware ON devices(user_id, device_id);
