-- Support tickets and their conversation with the support staff.
--
-- A ticket belongs to the user who opened it; its replies are the user's
-- (`is_admin` false, `user_id` the author) and the staff's (`is_admin` true,
-- no user, `user_name` the name the staff answer under). A staff reply is
-- "read" once its ticket's owner has marked the ticket as viewed: the mark
-- covers every staff reply there at that moment, so a reply that arrives
-- later is unread again whatever the clocks say.

CREATE TABLE support_tickets (
    id              uuid PRIMARY KEY DEFAULT (gen_random_uuid()),
    user_id         uuid NOT NULL REFERENCES auth_users(id) ON DELETE CASCADE,
    subject         text NOT NULL,
    description     text NOT NULL DEFAULT '',
    priority        text NOT NULL DEFAULT 'medium' CHECK (priority IN ('low', 'medium', 'high', 'urgent')),
    category        text NOT NULL DEFAULT 'support',
    status          text NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'in_progress', 'resolved', 'closed')),
    attached_files  text[] NOT NULL DEFAULT '[]' CHECK (json_type(attached_files) = 'array'),
    created_at      timestamptz NOT NULL DEFAULT (now()),
    updated_at      timestamptz NOT NULL DEFAULT (now()),
    resolved_at     timestamptz
);
CREATE INDEX support_tickets_user ON support_tickets(user_id, created_at);

CREATE TABLE support_ticket_replies (
    id              uuid PRIMARY KEY DEFAULT (gen_random_uuid()),
    ticket_id       uuid NOT NULL REFERENCES support_tickets(id) ON DELETE CASCADE,
    user_id         uuid REFERENCES auth_users(id) ON DELETE SET NULL,
    message         text NOT NULL DEFAULT '',
    is_admin        boolean NOT NULL DEFAULT 0,
    user_name       text,
    attached_files  text[] NOT NULL DEFAULT '[]' CHECK (json_type(attached_files) = 'array'),
    created_at      timestamptz NOT NULL DEFAULT (now()),
    updated_at      timestamptz NOT NULL DEFAULT (now())
);
CREATE INDEX support_ticket_replies_ticket ON support_ticket_replies(ticket_id, created_at);

CREATE TABLE support_reply_reads (
    reply_id  uuid NOT NULL REFERENCES support_ticket_replies(id) ON DELETE CASCADE,
    user_id   uuid NOT NULL REFERENCES auth_users(id) ON DELETE CASCADE,
    read_at   timestamptz DEFAULT (now()),
    PRIMARY KEY (reply_id, user_id)
);
