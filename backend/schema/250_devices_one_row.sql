-- One computer, one row: from now on an account holds at most one row per
-- hardware id. Rows an older client added twice for one computer stay (the
-- transfers and notifications of other computers may name them, and the
-- clients read the oldest as the computer's row); only a new row beside an
-- existing one, or a row moved onto another's account and hardware id, is
-- refused, in the platform's words for a duplicate key (409, 23505). An
-- index would refuse the rows already there.
CREATE TRIGGER devices_one_row_per_computer BEFORE INSERT ON devices
WHEN EXISTS (SELECT 1 FROM devices d WHERE d.user_id = NEW.user_id AND d.device_id = NEW.device_id AND d.id IS NOT NEW.id)
BEGIN
    SELECT RAISE(ABORT, 'duplicate key value violates unique constraint "devices_user_id_device_id_key"');
END;

CREATE TRIGGER devices_one_row_per_computer_on_change BEFORE UPDATE OF user_id, device_id ON devices
WHEN (NEW.user_id IS NOT OLD.user_id OR NEW.device_id IS NOT OLD.device_id)
     AND EXISTS (SELECT 1 FROM devices d WHERE d.user_id = NEW.user_id AND d.device_id = NEW.device_id AND d.id IS NOT OLD.id)
BEGIN
    SELECT RAISE(ABORT, 'duplicate key value violates unique constraint "devices_user_id_device_id_key"');
END;
