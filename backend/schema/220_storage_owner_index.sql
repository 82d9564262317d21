-- A bucket's objects by owner and by name, names compared without the case
-- of ASCII letters (as listings match a folder): a listing reads only the
-- caller's own rows below its folder, and an account's use of a bucket is
-- summed from its own rows. The service role's listings read the bucket's
-- rows below the folder through the second index.
CREATE INDEX storage_objects_owner_name ON storage_objects (bucket_id, owner, name COLLATE NOCASE);
CREATE INDEX storage_objects_bucket_name ON storage_objects (bucket_id, name COLLATE NOCASE);
