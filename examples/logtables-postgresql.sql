-- The engine's log tables in a PostgreSQL application database: the
-- request log ("reqlog_string" holds each text once, "reqlog_row" one row
-- per request) and the slow statements ("querylog"). Times are local.
CREATE TABLE reqlog_string (
  reqlog_string_id SERIAL PRIMARY KEY,
  string VARCHAR(900) NOT NULL UNIQUE
);
CREATE TABLE reqlog_row (
  tstamp TIMESTAMP NOT NULL,
  hostaddr_id INTEGER REFERENCES reqlog_string, hostname_id INTEGER REFERENCES reqlog_string,
  identity_id INTEGER, servername_id INTEGER REFERENCES reqlog_string,
  script_id INTEGER REFERENCES reqlog_string, useragent_id INTEGER REFERENCES reqlog_string,
  path_id INTEGER REFERENCES reqlog_string, query_id INTEGER REFERENCES reqlog_string,
  referer_path_id INTEGER REFERENCES reqlog_string, referer_query_id INTEGER REFERENCES reqlog_string,
  logtag_id INTEGER REFERENCES reqlog_string,
  httpstatus SMALLINT, errlevel SMALLINT, method SMALLINT,
  bytes_input INTEGER, bytes_generated INTEGER, bytes_output INTEGER,
  duration INTEGER, kernel_time INTEGER, user_time INTEGER, db_wait_time INTEGER, threadid INTEGER,
  aborted SMALLINT, gzipped SMALLINT, chunked SMALLINT, keepalive SMALLINT
);
CREATE TABLE querylog (
  tstamp TIMESTAMP NOT NULL,
  duration INTEGER,
  query TEXT,
  location TEXT,
  req_started VARCHAR(30)
);
CREATE INDEX querylog_tstamp ON querylog (tstamp);
