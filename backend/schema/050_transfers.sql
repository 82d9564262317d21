-- Transfers between the devices of one account, the status of each target
-- device, multipart uploads in progress and the notification rows that the
-- target devices read. Written only by the transfer functions; devices are
-- referred to by their `devices` row id (targets) or hardware id (origin).

CREATE TABLE transfers (
    id                uuid PRIMARY KEY DEFAULT (gen_random_uuid()),
    sender_id         uuid NOT NULL,
    kind              text NOT NULL CHECK (kind IN ('file', 'text', 'image', 'link')),
    text_payload      text,
    file_name         text,
    file_url          text,
    file_size         bigint,
    mime_type         text,
    r2_key            text,
    origin_device_id  text,
    created_at        timestamptz NOT NULL DEFAULT (now()),
    expires_at        timestamptz NOT NULL
);

CREATE INDEX transfers_sender_created ON transfers (sender_id, created_at);

-- One row per target device; `owner_id` is the device's user at creation.
CREATE TABLE transfer_targets (
    transfer_id   uuid NOT NULL REFERENCES transfers (id) ON DELETE CASCADE,
    device_id     uuid NOT NULL,
    owner_id      uuid NOT NULL,
    device_name   text,
    status        text NOT NULL DEFAULT 'pending'
                  CHECK (status IN ('pending', 'delivered', 'completed', 'opened', 'declined')),
    updated_at    timestamptz NOT NULL DEFAULT (now()),
    PRIMARY KEY (transfer_id, device_id)
);

CREATE INDEX transfer_targets_owner ON transfer_targets (owner_id);

CREATE TABLE multipart_uploads (
    id           uuid PRIMARY KEY DEFAULT (gen_random_uuid()),
    user_id      uuid NOT NULL,
    object_key   text NOT NULL UNIQUE,
    mime_type    text NOT NULL,
    size_bytes   bigint NOT NULL,
    part_size    bigint NOT NULL,
    created_at   timestamptz NOT NULL DEFAULT (now())
);

CREATE TABLE realtime_notifications (
    id           uuid PRIMARY KEY DEFAULT (gen_random_uuid()),
    user_id      uuid NOT NULL,
    device_id    uuid NOT NULL,
    transfer_id  uuid REFERENCES transfers (id) ON DELETE CASCADE,
    title        text,
    body         text,
    data         jsonb,
    seen         boolean NOT NULL DEFAULT 0,
    created_at   timestamptz NOT NULL DEFAULT (now())
);

CREATE INDEX realtime_notifications_device ON realtime_notifications (device_id, seen);
