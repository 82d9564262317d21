-- Friend relations: one row per pair of users, for both of them. The
-- requester sends, the addressee accepts ("pending" -> "accepted") or
-- declines (the row goes). The pin flag belongs to the row, so both users
-- see the same one.

CREATE TABLE friends (
    id            uuid PRIMARY KEY DEFAULT (gen_random_uuid()),
    requester_id  uuid NOT NULL REFERENCES auth_users(id) ON DELETE CASCADE,
    addressee_id  uuid NOT NULL REFERENCES auth_users(id) ON DELETE CASCADE,
    status        text NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'accepted')),
    is_pinned     boolean DEFAULT 0,
    accepted_at   timestamptz,
    created_at    timestamptz DEFAULT (now()),
    updated_at    timestamptz DEFAULT (now()),
    -- the pair in a fixed order, so one relation covers both directions
    pair_low      text GENERATED ALWAYS AS (min(requester_id, addressee_id)) VIRTUAL,
    pair_high     text GENERATED ALWAYS AS (max(requester_id, addressee_id)) VIRTUAL,
    CHECK (requester_id <> addressee_id)
);
CREATE UNIQUE INDEX friends_pair ON friends(pair_low, pair_high);
CREATE INDEX friends_requester ON friends(requester_id);
CREATE INDEX friends_addressee ON friends(addressee_id);

-- The two users of a relation never change.
CREATE TRIGGER friends_users_fixed BEFORE UPDATE OF requester_id, addressee_id ON friends
WHEN NEW.requester_id IS NOT OLD.requester_id OR NEW.addressee_id IS NOT OLD.addressee_id
BEGIN
    SELECT RAISE(ABORT, 'the users of a friend relation cannot change');
END;

-- A request is accepted once, by its addressee; nothing else moves the
-- status or the time of acceptance. auth_uid() is NULL for the server's
-- own work, which is trusted.
CREATE TRIGGER friends_accepted_by_addressee BEFORE UPDATE OF status, accepted_at ON friends
WHEN auth_uid() IS NOT NULL
     AND (NEW.status IS NOT OLD.status OR NEW.accepted_at IS NOT OLD.accepted_at)
     AND NOT (OLD.status = 'pending' AND NEW.status = 'accepted' AND auth_uid() = OLD.addressee_id)
BEGIN
    SELECT RAISE(ABORT, 'only the addressee accepts a friend request');
END;

-- Look-up of one account by its exact address: the id and the address only.
CREATE VIEW user_lookup AS
    SELECT id, email FROM auth_users;
