# The ODBC drivers that the tests and benchmarks load: the SQLite 3 driver
# (libsqliteodbc.so would be the SQLite 2 one) and the ANSI PostgreSQL
# driver, from unixODBC's driver folder.
find_package(PkgConfig REQUIRED)
pkg_get_variable(odbc_libdir odbc libdir)
find_file(FENNOR_SQLITE3_ODBC_DRIVER libsqlite3odbc.so PATHS ${odbc_libdir}/odbc NO_DEFAULT_PATH REQUIRED)
find_file(FENNOR_PSQL_ODBC_DRIVER psqlodbca.so PATHS ${odbc_libdir}/odbc NO_DEFAULT_PATH REQUIRED)
