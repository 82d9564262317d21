-- In-app notices that the service posts to its users: to one account
-- (`user_id`) or to every account (`user_id` NULL). A user's read marks are
-- kept per notice and user, so a notice to everyone is read by each on their own.

CREATE TABLE in_app_notifications (
    id          uuid PRIMARY KEY DEFAULT (gen_random_uuid()),
    user_id     uuid REFERENCES auth_users(id) ON DELETE CASCADE,
    title       text NOT NULL,
    message     text NOT NULL DEFAULT '',
    icon        text NOT NULL DEFAULT 'notifications',
    color       text NOT NULL DEFAULT '#3B82F6',
    created_at  timestamptz DEFAULT (now())
);
CREATE INDEX in_app_notifications_user ON in_app_notifications(user_id);

CREATE TABLE in_app_notification_reads (
    notification_id  uuid NOT NULL REFERENCES in_app_notifications(id) ON DELETE CASCADE,
    user_id          uuid NOT NULL REFERENCES auth_users(id) ON DELETE CASCADE,
    read_at          timestamptz DEFAULT (now()),
    PRIMARY KEY (notification_id, user_id)
);
