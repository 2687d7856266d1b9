// The ODBC 2 calls of the database layer, with ODBC's own signatures. A
// data source whose driver is SQLite's (the "SQLite3" driver of odbc.ini,
// or that driver's library named in a connection string) is read and
// written through libsqlite3 directly (platform/sqlitedirect.h), with the
// states, native codes, messages, column types and catalogue results the
// SQLite ODBC driver gives; every other data source goes through the
// unixODBC driver manager. The environment is the driver manager's; the
// connection and statement handles are objects of this layer, each wrapping
// either a unixODBC handle or a direct SQLite object.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <string>

namespace platform::odbc {

// A setting of a data source in odbc.ini ("" when absent).
std::string DataSourceSetting(const char* dsn, const char* key);

SQLRETURN SQLAllocEnv(SQLHENV* env);
SQLRETURN SQLFreeEnv(SQLHENV env);
SQLRETURN SQLAllocConnect(SQLHENV env, SQLHDBC* dbc);
SQLRETURN SQLFreeConnect(SQLHDBC dbc);
SQLRETURN SQLConnect(SQLHDBC dbc, SQLCHAR* dsn, SQLSMALLINT dsn_length, SQLCHAR* user, SQLSMALLINT user_length,
                     SQLCHAR* password, SQLSMALLINT password_length);
SQLRETURN SQLDriverConnect(SQLHDBC dbc, SQLHWND window, SQLCHAR* in, SQLSMALLINT in_length, SQLCHAR* out,
                           SQLSMALLINT out_max, SQLSMALLINT* out_length, SQLUSMALLINT completion);
SQLRETURN SQLDisconnect(SQLHDBC dbc);
SQLRETURN SQLSetConnectOption(SQLHDBC dbc, SQLUSMALLINT option, SQLULEN value);
SQLRETURN SQLGetConnectOption(SQLHDBC dbc, SQLUSMALLINT option, SQLPOINTER value);
SQLRETURN SQLGetInfo(SQLHDBC dbc, SQLUSMALLINT info_type, SQLPOINTER value, SQLSMALLINT buffer_length,
                     SQLSMALLINT* length);
SQLRETURN SQLTransact(SQLHENV env, SQLHDBC dbc, SQLUSMALLINT type);
SQLRETURN SQLError(SQLHENV env, SQLHDBC dbc, SQLHSTMT stmt, SQLCHAR* state, SQLINTEGER* native, SQLCHAR* message,
                   SQLSMALLINT buffer_length, SQLSMALLINT* length);

SQLRETURN SQLAllocStmt(SQLHDBC dbc, SQLHSTMT* stmt);
SQLRETURN SQLFreeStmt(SQLHSTMT stmt, SQLUSMALLINT option);
SQLRETURN SQLSetStmtOption(SQLHSTMT stmt, SQLUSMALLINT option, SQLULEN value);
SQLRETURN SQLGetStmtOption(SQLHSTMT stmt, SQLUSMALLINT option, SQLPOINTER value);
SQLRETURN SQLPrepare(SQLHSTMT stmt, SQLCHAR* text, SQLINTEGER length);
SQLRETURN SQLExecute(SQLHSTMT stmt);
SQLRETURN SQLExecDirect(SQLHSTMT stmt, SQLCHAR* text, SQLINTEGER length);
SQLRETURN SQLCancel(SQLHSTMT stmt);
SQLRETURN SQLBindCol(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER buffer, SQLLEN buffer_length,
                     SQLLEN* indicator);
SQLRETURN SQLFetch(SQLHSTMT stmt);
SQLRETURN SQLGetData(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER buffer, SQLLEN buffer_length,
                     SQLLEN* indicator);
SQLRETURN SQLMoreResults(SQLHSTMT stmt);
SQLRETURN SQLNumResultCols(SQLHSTMT stmt, SQLSMALLINT* count);
SQLRETURN SQLRowCount(SQLHSTMT stmt, SQLLEN* count);
SQLRETURN SQLDescribeCol(SQLHSTMT stmt, SQLUSMALLINT column, SQLCHAR* name, SQLSMALLINT name_max,
                         SQLSMALLINT* name_length, SQLSMALLINT* sql_type, SQLULEN* size, SQLSMALLINT* digits,
                         SQLSMALLINT* nullable);
SQLRETURN SQLColAttributes(SQLHSTMT stmt, SQLUSMALLINT column, SQLUSMALLINT attribute, SQLPOINTER text,
                           SQLSMALLINT text_max, SQLSMALLINT* text_length, SQLLEN* number);
SQLRETURN SQLDescribeParam(SQLHSTMT stmt, SQLUSMALLINT number, SQLSMALLINT* sql_type, SQLULEN* size,
                           SQLSMALLINT* digits, SQLSMALLINT* nullable);
SQLRETURN SQLBindParameter(SQLHSTMT stmt, SQLUSMALLINT number, SQLSMALLINT direction, SQLSMALLINT c_type,
                           SQLSMALLINT sql_type, SQLULEN size, SQLSMALLINT digits, SQLPOINTER buffer,
                           SQLLEN buffer_length, SQLLEN* indicator);
SQLRETURN SQLParamData(SQLHSTMT stmt, SQLPOINTER* token);
SQLRETURN SQLPutData(SQLHSTMT stmt, SQLPOINTER data, SQLLEN length);

SQLRETURN SQLTables(SQLHSTMT stmt, SQLCHAR* catalog, SQLSMALLINT catalog_length, SQLCHAR* schema,
                    SQLSMALLINT schema_length, SQLCHAR* table, SQLSMALLINT table_length, SQLCHAR* types,
                    SQLSMALLINT types_length);
SQLRETURN SQLColumns(SQLHSTMT stmt, SQLCHAR* catalog, SQLSMALLINT catalog_length, SQLCHAR* schema,
                     SQLSMALLINT schema_length, SQLCHAR* table, SQLSMALLINT table_length, SQLCHAR* column,
                     SQLSMALLINT column_length);
SQLRETURN SQLPrimaryKeys(SQLHSTMT stmt, SQLCHAR* catalog, SQLSMALLINT catalog_length, SQLCHAR* schema,
                         SQLSMALLINT schema_length, SQLCHAR* table, SQLSMALLINT table_length);
SQLRETURN SQLForeignKeys(SQLHSTMT stmt, SQLCHAR* pk_catalog, SQLSMALLINT pk_catalog_length, SQLCHAR* pk_schema,
                         SQLSMALLINT pk_schema_length, SQLCHAR* pk_table, SQLSMALLINT pk_table_length,
                         SQLCHAR* fk_catalog, SQLSMALLINT fk_catalog_length, SQLCHAR* fk_schema,
                         SQLSMALLINT fk_schema_length, SQLCHAR* fk_table, SQLSMALLINT fk_table_length);
SQLRETURN SQLStatistics(SQLHSTMT stmt, SQLCHAR* catalog, SQLSMALLINT catalog_length, SQLCHAR* schema,
                        SQLSMALLINT schema_length, SQLCHAR* table, SQLSMALLINT table_length, SQLUSMALLINT unique,
                        SQLUSMALLINT accuracy);

}  // namespace platform::odbc
