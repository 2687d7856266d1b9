-- The example application's SQLite database (examples/data/app.db), made by
-- the run command from this file when it is missing. The tables are made in
-- one transaction: until it commits the file stays empty, and the engine does
-- not touch an empty database file, so a service running meanwhile never
-- finds half a schema.

BEGIN;

-- One row per file the "Import" section posts to /public/import.zml: its
-- name (each name once: a second file of the same name is refused), its
-- modification time and retry count as the service sends them, and its
-- bytes.
CREATE TABLE imported (
  name VARCHAR(255) NOT NULL UNIQUE,
  mtime VARCHAR(30),
  retry INTEGER,
  data BLOB
);

-- The engine's stored sessions: one row per session, its state in
-- "session_data". With "servername" the engine keeps apart the sessions of
-- several servers sharing the database.
CREATE TABLE session (
  session_id VARCHAR(15) NOT NULL PRIMARY KEY,
  servername VARCHAR(255),
  created VARCHAR(30),
  last_used VARCHAR(30),
  identity_id INTEGER,
  session_data BLOB
);

COMMIT;
