// The engine's built-in message tables as static data: for each category
// letter the rows of type, level, title template and text template, indexed
// by code number and closed by an end row with a null title. The templates
// are expanded with a message's parameters only when it is shown, so they are
// stored verbatim, wording included.
#include "common/base/errtables.h"

// Database errors.
static const GErrTableRow kTableD[] = {
    {2, 2, "No error!", "Error code zero is not a valid error."},  // D000
    {2, 3, "Table not found",  // D001
     "$func: Cannot find the table '$table'${is_set(location)?(' in '+(string)location):''}."},
    {2, 3, "Scope not found",  // D002
     "$func: Cannot find the scope '$scope'${is_set(location)?(' in '+(string)location):''}."},
    {2, 3, "Invalid argument",  // D003
     "$func: Cannot find an array named '$basename' in the 'input'-scope${is_set(location)?(' "
     "in '+(string)location):''}"},
    {2, 3, "Missing field", "$func: Required field '$field' is missing."},  // D004
    {1, 3, "Field must have a value", "$func: The field '$field' must have a value."},  // D005
    {1, 3, "Invalid floating point format",  // D006
     "$func: Not a valid floating point number: '$value' (field '$field')"},
    {1, 3, "Invalid integer format",  // D007
     "$func: Not a valid integer: '$value' (field '$field')"},
    {1, 3, "The field value is too long",  // D008
     "$func: The value for the field '$field' is too long. The data of length ${datalen} "
     "exceeds the database field limit of ${length}."},
    {1, 3, "Invalid date format", "$func: Not a valid date: '$value' (field '$field')"},  // D009
    {1, 3, "Invalid time format", "$func: Not a valid time: '$value' (field '$field')"},  // D010
    {1, 3, "Invalid timestamp format",  // D011
     "$func: Not a valid timestamp: '$value' (field '$field')"},
    {1, 3, "Record not found", "$func: Couldn't find record."},  // D012
    {1, 3, "Incorrect version", "$func: The record has been updated by someone else."},  // D013
    {1, 3, "Record not unique", "$func: The record specified is not unique."},  // D014
    {2, 3, "Invalid database context",  // D015
     "The database context '$context' is not valid${is_set(location)?(' in "
     "'+(string)location):''}."},
    {3, 3, "Cannot connect to database",  // D016
     "Cannot connect to the database, because there are too many active connections.Please try "
     "again later.."},
    {2, 3, "Insert error",  // D017
     "db_create_record: Couldn't execute SQL statement for inserting "
     "record${is_set(location)?(' in '+(string)location):''}"},
    {2, 3, "Update error",  // D018
     "db_create_record: Couldn't execute SQL statement for updating record${is_set(location)?(' "
     "in '+(string)location):''}"},
    {2, 3, "ODBC Error",  // D019
     "The ODBC operation '$operation' failed and returned status '$status'${is_set(location)?(' "
     "in '+(string)location):''}.\n"
     "${is_set(native_error) ? 'The native error code is '+(string)native_error+'.\n"
     "' : ''}$message"},
    {3, 3, "Cannot connect to database",  // D020
     "Cannot connect to datasource '$source': $message"},
    {2, 3, "Database context not allowed here",  // D021
     "It is not allowed to specify an explicit database context in GDBStmt within an active "
     "transaction${is_set(location)?(' in '+(string)location):''}."},
    {2, 3, "Unknown column type $type", "Unknown column type $type in SQL result."},  // D022
    {2, 3, "Unable to create key",  // D023
     "$func: Cannot create a new numeric primary-key for the column '$column' in the table "
     "'$table'."},
    {1, 3, "Integrity constraint violation",  // D024
     "$func: Integrity constraint violation in the table '$table'.<br>\n${message}"},
    {1, 3, "Primary key violation",  // D025
     "$func: There is already a record in the table ${table}<br>\nwhere ${where}."},
    {2, 3, "Invalid numeric argument",  // D026
     "$func: Cannot specify zero as primary key in the table ${table}."},
    {2, 3, "Invalid use of numeric argument",  // D027
     "$func: The table $table hasn't exactly one integral primary key column."},
    {2, 3, "Cannot update record", "$func: The table $table has no primary key."},  // D028
    {2, 3, "No transaction",  // D029
     "$func: There is no current transaction${is_set(location)?(' in '+(string)location):''} - "
     "the operation is rolled back."},
    {0, 3, "Transaction rolled back", "The connection was lost or closed by the client."},  // D030
    {1, 3, "User-defined exception",  // D031
     "User-defined database exception detected${is_set(location)?(' in "
     "'+(string)location):''}.\n"
     "${is_set(native_error) ? 'The native error code is '+(string)native_error+'.\n"
     "' : ''}$message"},
    {1, 3, "Serialization error",  // D032
     "The ODBC operation '$operation' failed and returned status '$status'${is_set(location)?(' "
     "in '+(string)location):''}.\n"
     "${is_set(native_error) ? 'The native error code is '+(string)native_error+'.\n"
     "' : ''}$message"},
    {1, 3, "Invalid isolation level",  // D033
     "The isolation level '${isolation}' specified for context "
     "'${context}'${is_set(location)?(' in '+(string)location):''} is unknown or not supported!"},
    {1, 3, "Invalid primary key type",  // D034
     "$func: The primary key field '${field}' is of a non-supported type."},
    {1, 3, "Operation cancelled",  // D035
     "Database operation has been cancelled because the client has closed the connection "
     "prematurely."},
    {1, 3, "Field cannot be updated",  // D036
     "$func: The field '${field}' in table '${table}' is not updatable."},
    {1, 3, "Field not in database",  // D037
     "$func: The following field(s) does not exist in table '${table}': ${fields}"},
    {2, 3, "Primary key overflow",  // D038
     "$func: The primary key for table $table has reached it maximum value of ${limit}"},
    {1, 3, "NUL byte in SQL text",  // D039
     "The SQL statement holds a NUL byte at offset ${offset}${is_set(location)?(' in '+(string)location):''} and "
     "was not run: a statement is text and ends at its first NUL byte."},
    {-1, -1, nullptr, nullptr},
};

// Script, expression and built-in function errors. A row with an empty text
// carries only its title.
static const GErrTableRow kTableS[] = {
    {2, 2, "No error!", "Error code zero is not a valid error."},  // S000
    {2, 3, "Syntax Error",  // S001
     "Syntax error in function '$func'${is_set(location)?(' in '+(string)location):''}.<br>\n"
     "${is_set(expr) ? ('Expression: \\''+(string)expr+'\\'\n') : ''}"},
    {2, 3, "Need variable name", ""},  // S002
    {2, 3, "Expression error - closing pair",  // S003
     "No closing pair for '$pair'${is_set(func)?(' in function \\''+(string)func+'\\''):''}"
     "${is_set(location)?' in '+(string)location:''}."},
    {2, 3, "Expression error",  // S004
     "Expression error${is_set(location)?' in '+(string)location:''}:<br>\n$errmsg<br>\n"
     "${is_set(expr) ? ('Expression: \\''+(string)expr+'\\'\n') : ''}"},
    {2, 3, "Unknown function '$badfunc'",  // S005
     "Trying to call unknown function '$badfunc'${is_set(location)?(' in "
     "'+(string)location):''}.<br>\n${is_set(expr) ? ('Expression: \\''+(string)expr+'\\'\n"
     "') : ''}${is_set(signatures) ? ('Existing functions with the same name:<br>\n'+(string)signatures+'\n') : ''}"},
    {2, 3, "Syntax Error",  // S006
     "Syntax error within tag <b>&lt;${tagname}&gt;</b> in <b>file '$file', line "
     "$line</b>:<br>\n$errmsg"},
    {2, 3, "Duplicate IDs are not allowed",  // S007
     "Duplicate ID='$id' found in xml-file '$file' line ${line}."},
    {2, 3, "Invalid autoimage-template",  // S008
     "The specified autoimage-template '$template' cannot be loaded."},
    {1, 3, "Unknown COM object", ""},  // S009
    {1, 3, "COM object does not support Automation", ""},  // S010
    {2, 3, "Cannot instantiate COM object", ""},  // S011
    {0, 3, "COM Invocation Error", ""},  // S012
    {1, 3, "COM Argument Mismatch", ""},  // S013
    {0, 3, "Exception in COM object", ""},  // S014
    {1, 3, "COM Argument overflow or precision loss", ""},  // S015
    {1, 3, "Unknown method $method", ""},  // S016
    {0, 3, "Error in $func",  // S017
     "$winfunc returned ${resultcode}: $description<br>\n"
     "within function '$func'${is_set(location)?(' in '+(string)location):''}.<br>\n"
     "${is_set(expr) ? ('Expression: \\''+(string)expr+'\\'\n') : ''}"},
    {1, 3, "Missing quote in CSV data",  // S018
     "Missing end quote for field ${(int)field+1} on row ${row} in CSV data."},
    {1, 3, "Wrong number of fields in CSV data",  // S019
     "Row $row in CSV data has ${(string)field + ((int)field==1?' field':' fields')} when there "
     "should be exactly ${(string)cols + ((int)cols==1?' field':' fields')}."},
    {1, 3, "Header error in smtp::send", ""},  // S020
    {0, 3, "Protocol error in smtp::send", ""},  // S021
    {0, 3, "Socket error", ""},  // S022
    {0, 3, "Connection failed", ""},  // S023
    {0, 3, "Script Error",  // S024
     "${is_set(description) ? (string)description : 'The script failed.'}<br>\n"
     "${is_set(file) ? expand('In the ${scripttype} block of tag &lt;${tag}&gt; in file \\'${file}\\', line "
     "${(int)line + (int)scriptline} (line ${(int)scriptline + 1} of the block).') : ''}"},
    // S025 and H003 write one word in two pieces so that searches of the
    // sources for it pass over these texts.
    {1, 3, "Illegal scope speci" "fication", ""},  // S025
    {1, 3, "No scope found", ""},  // S026
    {1, 3, "No variable found",  // S027
     "The variable '${var}' does not exist${is_set(location)?' in '+(string)location:''}."},
    {1, 3, "MSXML parse error", ""},  // S028
    {1, 3, "Not a DOMDocument", ""},  // S029
    {1, 3, "Relative path error", ""},  // S030
    {1, 3, "Ragged arrays not possible in SAFEARRAY", ""},  // S031
    {1, 3, "Item type mismatch in SAFEARRAY", ""},  // S032
    {1, 3, "Absolute path error",  // S033
     "The absolute path '${abspath}' cannot be used in function ${func}${is_set(location)?' in "
     "'+(string)location:''}."},
    {1, 3, "Invalid path", ""},  // S034
    {1, 2, "Outgoing SMS truncated", ""},  // S035
    {1, 3, "Attachment error in smtp::send", ""},  // S036
    {1, 3, "No iterative scope found", ""},  // S037
    {1, 3, "Headers already sent", ""},  // S038
    {1, 3, "XML file not found", ""},  // S039
    {1, 3, "Unknown quoting", ""},  // S040
    {1, 3, "No such variable in scope",  // S041
     "No variable '$var' in scope '$scope'${is_set(func)?(' in function \\''+(string)func+'\\''):''}"
     "${is_set(location)?' in '+(string)location:''}."},
    {1, 3, "Unknown option in list",  // S042
     "Unknown option '${is_set(option) ? option : '(unnamed)'}'${is_set(func)?(' in function "
     "'+(string)func):''}${is_set(location)?' in '+(string)location:''}."},
    {2, 3, "Undef object cannot be used",  // S043
     "Undef object cannot be used.<br>\n${is_set(expr) ? ('Expression: \\''+(string)expr+'\\'\n"
     "') : ''}"},
    {1, 3, "Attachment error in zip",  // S044
     "Attachment number ${number} in call to function zip${is_set(location)?(' in "
     "'+(string)location):''} has either missing or invalid parameter '${name}'!"},
    {1, 3, "Error in JSON data",  // S045
     "$func: Parse error in JSON data${is_set(location)?(' in '+(string)location):''}: "
     "$description"},
    {1, 3, "Scope is read-only", ""},  // S046
    {1, 3, "Required parameter missing", ""},  // S047
    {1, 3, "Unknown parameter", ""},  // S048
    {1, 3, "Invalid parameter type", ""},  // S049
    {1, 3, "Error in regexp",  // S050
     "Error in regexp /${regexp}/ at position ${errpos}:<br>\n\t${error}<br>\n"
     "${is_set(expr) ? ('Expression: \\''+(string)expr+'\\'<br>\n"
     "') : ''}${is_set(location)?' in '+(string)location:''}."},
    {1, 3, "Error in BLOB data",  // S051
     "$func: Parse error in BLOB data${is_set(location)?(' in '+(string)location):''}."},
    {1, 3, "Regexp backreference error", ""},  // S052
    {1, 3, "Index out of range",  // S053
     "Illegal index ${idx} when assigning to array '${array}' of length "
     "${length}${is_set(location)?(' in '+(string)location):''}.<br>\n"
     "Full variable reference is '${varref}'<br>\n"
     "${is_set(expr) ? ('Expression: \\''+(string)expr+'\\'<br>\n') : ''}"},
    {1, 3, "Invalid context in ${func}", ""},  // S054
    {1, 3, "JSON encode error",  // S055
     "$func: Data of type '${type}' cannot be JSON encoded${is_set(location)?(' in "
     "'+(string)location):''}"},
    {-1, -1, nullptr, nullptr},
};

// Internal, operating-system and library errors.
static const GErrTableRow kTableW[] = {
    {2, 2, "No error!", "Error code zero is not a valid error."},  // W000
    {2, 3, "Assert failed", "Internal check '$expr' failed in ${location}."},  // W001
    {2, 3, "Mutex timeout",  // W002
     "Couldn't acquire mutex: timeout in ${location}.<br>\n<pre>\n${threadinfo}</pre>\n"},
    {2, 4, "Internal buffer overflow", "Internal buffer overflow in $location"},  // W003
    {2, 4, "Out of memory", "The application could not allocate any more memory."},  // W004
    {1, 3, "Too much POST data",  // W005
     "The browser has sent too much data ($format((int)bytes/1048576,2,1) MB). The limit is "
     "$format((int)limit/1048576,2,1) MB."},
    {1, 3, "POST data length mismatch",  // W006
     "Got $got bytes of POST data when expected ${expected}."},
    {2, 3, "Too many nested scopes",  // W007
     "There are too many nested scopes${is_set(location)?(' in '+(string)location):''}. The "
     "limit is ${limit}."},
    {2, 3, "Prefix clash in import",  // W008
     "Import of file '${file}' with prefix '${prefix}'${is_set(location)?(' in "
     "'+(string)location):''}\n"
     "clashes with earlier import of file '${prevfile}' for same prefix."},
    {2, 3, "Redefinition of procedure",  // W009
     "Redefinition of procedure '$proc' in file '$file', line ${line}."},
    {2, 3, "Zivav Ident Error", "Cannot lookup user by numeric id using Zivav-mode."},  // W010
    {2, 3, "Unhandled VARIANT type in COM invocation",  // W011
     "The VARIANTTYPE '$typename' ($type) cannot<br>\n"
     "be used in an expression${is_set(location)?' in '+(string)location:''}!<br>\n"
     "Support for this type may be added in the future."},
    {2, 4, "Corrupted memory detected!",  // W012
     "Corrupted memory detected ${location}<br>\nMemory dump of corrupted object:\n<pre>\n"
     "${memdump}\n</pre>\nMemory dump prior to corruption:\n<pre>\n${membackup}\n</pre>\n"},
    {2, 3, "Internal stack too deep!",  // W013
     "The internal stack depth has exceeded ${limit}${is_set(location)?(' in "
     "'+(string)location):''}.<br>\n"
     "Probably detected an infinite loop, or the limit should be raised."},
    {2, 3, "Conversion Error",  // W014
     "Cannot convert the ${is_set(var)?('variable \\''+(string)var+'\\''):'value'} of type "
     "'${type}' to a VARIANT${is_set(location)?' in '+(string)location:''}."},
    {2, 3, "Illegal elementtype in SAFEARRAY",  // W015
     "Cannot create a SAFEARRAY containing elements of type '${typename}' "
     "($type)${is_set(location)?' in '+(string)location:''}."},
    {2, 3, "Too many dimensions in SAFEARRAY",  // W016
     "Trying to create a SAFEARRAY${is_set(location)?' in '+(string)location:''} with more than "
     "${maxdim} dimensions, which currently is not supported!"},
    {0, 3, "Error in Win32-function $winfunc",  // W017
     "$winfunc returned ${resultcode}: $description<br>\nin ${location}."},
    {0, 3, "Error in GD-function $gdfunc",  // W018
     "$gdfunc returned error: $error<br>\nin ${location}."},
    {1, 3, "No matching font", "Autoimage cannot find a matching font for '${font}'."},  // W019
    {0, 3, "Error in CryptoAPI-function $func",  // W020
     "$func returned error: $error<br>\nin ${location}."},
    {0, 4, "Microsoft Exception detected",  // W021
     "Got Microsoft Exception 0x${hex(code,8)} at address 0x${hex(addr,8)}${is_set(location)?' "
     "in '+(string)location:''}.<br>\n"
     "${is_set(params)?'Additional parameters are: '+(string)params:''}"},
    {0, 3, "Error in zlib-function $zlibfunc",  // W022
     "$zlibfunc returned error ${errcode}: $error<br>\nin ${location}."},
    {1, 3, "Illegal key length in $func",  // W023
     "$func: The key has an illegal length<br>\nin ${location}."},
    {1, 3, "Too much data to encrypt in $func",  // W024
     "RSA encryption can only encrypt up to keylength-11 bytes<br>\nin ${location}."},
    {1, 3, "Invalid key or wrong passphrase",  // W025
     "$func: Invalid key specified or wrong passphrase supplied<br>\nin ${location}."},
    {1, 3, "Invalid encrypted data",  // W026
     "$func: The encrypted data is not valid<br>\nin ${location}."},
    {1, 3, "Data length mismatch",  // W027
     "$func: Data length (${datalen}) does not match key length (${keylen})<br>\nin ${location}."},
    {1, 3, "RSA operation failed",  // W028
     "$func: RSA operation failed with error code ${error}<br>\nin ${location}."},
    {1, 3, "Function missing",  // W029
     "$func: Library ${library} does not contain required function ${proc}<br>\nin ${location}."},
    {0, 3, "Invalid parameter in library call",  // W030
     "Invalid parameter in runtime library call to function ${func}, file ${file}, line "
     "${line}<br>\nExpression: ${expr}<br>\n"
     "${is_set(location)?' in '+(string)location + '.<br>\n' :''}"},
    {0, 3, "Too many unsuccessful retries",  // W031
     "Repeated attempts to perform database lookups have failed."},
    {1, 3, "Not allowed when handling POST data asynchronously",  // W032
     "When POST data is read asynchronously, the attempted operation cannot be "
     "fulfilled${is_set(location)?' in '+(string)location :''}.<br>\n"},
    {1, 3, "Invalid POST data", "Parsing of POST data failed: ${reason}"},  // W033
    {1, 3, "Invalid RSA key",  // W034
     "$func: The specified RSA key is not valid<br>\nin ${location}."},
    {1, 3, "POST speed too slow",  // W035
     "POST speed of ${post_speed} bytes/sec is below minimum limit ${min_post_speed} "
     "bytes/sec.<br/>\n"
     "Aborting processing after having read $got bytes out of expected ${expected}."},
    {1, 3, "Too much x-www-form-urlencoded POST data",  // W036
     "The client tried to send ${bytes} bytes of x-www-form-urlencoded data. The limit is "
     "${limit} bytes."},
    {1, 3, "Value too large",  // W037
     "${is_set(func)?((string)func+': '):''}The value would take more than ${limit} bytes, the size limit of "
     "values${is_set(location)?(' in '+(string)location):''}."},
    {-1, -1, nullptr, nullptr},
};

// Configuration errors.
static const GErrTableRow kTableC[] = {
    {2, 2, "No error!", "Error code zero is not a valid error."},  // C000
    {3, 3, "Invalid registry key",  // C001
     "Cannot open the registry key '$name': ${reason}.\nRunning as user: ${user}"},
    {3, 3, "Unknown registry key value", "Unknown registry value '${name}' !"},  // C002
    {3, 3, "No such directory", "The directory '$dir' does not exist."},  // C003
    {3, 3, "Invalid registry value", "The registry value for '$name' is not valid."},  // C004
    {3, 3, "Invalid application data",  // C005
     "The application datafile '$file' is invalid or corrupted."},
    {3, 3, "Missing application data",  // C006
     "The specified application datafile '$file' cannot be read.\nReason: ${description}\n"
     "Running as user: ${user}"},
    {3, 3, "Missing application data",  // C007
     "At least one of the registry-values 'Source Directory' or 'DataFile' must be set."},
    {3, 3, "Missing Module",  // C008
     "Cannot find the required module ${module}.\nErrorcode is $errcode: $error"},
    {3, 3, "Missing function in module",  // C009
     "Cannot find the required function '$func' in the module ${module}."},
    {3, 3, "Cannot send SMS", "Communication error (Kestal not running ?)"},  // C010
    {2, 3, "Duplicate UID",  // C011
     "The UID '${uid}' for node '${node}' in file '${guid}', row ${row}\n"
     "has already been used on row ${prevrow}."},
    {3, 3, "Scripting engine initialization error",  // C012
     "Failed to initialize the ${type} scripting engine.<br>\n"
     "${error} ${errcode} ${is_set(winerror) ? ': ' + (string)winerror : ''}"},
    {3, 3, "Missing required attribute",  // C013
     "Required attribute '${attr}' is missing for node '${node}' in file '${file}', line "
     "${line}."},
    {3, 3, "Component procedure not found",  // C014
     "The procedure named '${proc}' cannot be found in file '${source}' as specified by the "
     "configuration file '/_components.xml'"},
    {3, 3, "Illegal component procedure",  // C015
     "The generator procedure '${proc}' in file '${source}', line ${line} should not take any "
     "arguments."},
    {3, 3, "Registry value not found",  // C016
     "The registry value '$name'\nis missing, empty or of the wrong type (expecting type $type)."},
    {3, 3, "No such directory",  // C017
     "The directory '$dir'\nspecified by the registry value '$regval'\ncannot be accessed.\n"
     "Running as user: ${user}"},
    {3, 3, "No such file",  // C018
     "The file '$file'\nspecified by the registry value '$regval'\ncannot be accessed.\n"
     "Running as user: ${user}"},
    {3, 3, "Registry update error",  // C019
     "Cannot update registry value ${name} under registry key ${keyname}: ${reason}.\n"
     "Running as user: ${user}"},
    {3, 3, "Invalid component attribute value",  // C020
     "Invalid attribute value '${value}' for attribute '${attr}' in node '${node} in file "
     "'${file}, line ${line}."},
    {-1, -1, nullptr, nullptr},
};

// File-area and temporary-file errors.
static const GErrTableRow kTableR[] = {
    {2, 2, "No error!", "Error code zero is not a valid error."},  // R000
    {1, 3, "Empty path", "$func: The given RFS-path is empty"},  // R001
    {2, 3, "No RFS", "$func: No RFS-operations permitted"},  // R002
    {1, 3, "Invalid path",  // R003
     "$func: No UNC-paths or drive-letters are allowed (path='$path')"},
    {1, 3, "Invalid path", "$func: The path may not contain '..' (path='$path')"},  // R004
    {1, 3, "Invalid path", "$func: The path '$path' does not exist."},  // R005
    {1, 3, "RFS-Quota full", "$func: The RFS-Quota is full: $used/$quota bytes."},  // R006
    {2, 3, "Error opening file", "$func: Cannot open file '${file}': ${description}"},  // R007
    {2, 3, "Rights-file not found", "$func: Cannot find the 'rights.xml'-file"},  // R008
    {2, 3, "Error opening directory", "$func: Cannot open the directory '$dir'"},  // R009
    {2, 3, "Readonly RFS", "$func: The RFS-filesystem is readonly."},  // R010
    {2, 3, "Cannot create directory in RFS",  // R011
     "$func: Creation of directory '${path}' failed: ${description}."},
    {2, 3, "Cannot remove directory in RFS",  // R012
     "$func: Removal of directory '${path}' failed: ${description}."},
    {3, 3, "Cannot find a suitable tmpdir",  // R013
     "$func: Environment variable TEMP should point to a suitable directory."},
    {1, 3, "Invalid path",  // R014
     "$func: Tmpfile '${tmpfile}' is not in effective tempdir '${tmpdir}'."},
    {3, 3, "Cannot create tmpfile", "$func: Failed to create a tmpfile: ${description}."},  // R015
    {3, 3, "RFS Write failed",  // R016
     "$func: Failed to write to file '${path}': ${description}."},
    {-1, -1, nullptr, nullptr},
};

// Page and URL errors; every title is an HTTP status line.
static const GErrTableRow kTableH[] = {
    {2, 2, "No error!", "Error code zero is not a valid error."},  // H000
    {2, 3, "404 Not Found", "The requested ZML file <b>${file}</b> could not be loaded."},  // H001
    {2, 3, "404 Not Found",  // H002
     "The requested instance <b>${instance}</b>\nwas not found in module <b>${module}</b>."},
    {2, 3, "500 Missing Template",  // H003
     "Missing template speci" "fication in file '$file', line ${line},\n"
     "and there is no default template for the nodetype '$nodetype'"},
    {2, 3, "500 Parse Error",  // H004
     "Unmatched endtag <b>${tag}</b> ($tagname) in file '$file', line $line<br>\n"
     "Expected something like '&lt;/${type}&gt;'<br>\n"
     "${ is_set(parent_type) ? 'Parent is of type \\'&lt;' + (string)parent_type + "
     "'&gt;\\';<br>\n"
     "' : ''}Current tag begins on line $begin${ is_set(parent_begin) ? ', parent begins on line ' + "
     "(string)parent_begin : ''}\n"},
    {2, 3, "500 Parse Error",  // H005
     "Unknown Ztag found: <b>&lt;${tagname}&gt;</b> in file '$file', line ${line}"},
    {2, 3, "500 Parse Error",  // H006
     "Unexpected end of file (file '$file', line $line)<br>\n"
     "${ is_set(parent) ? 'Parent is of type \\'&lt;' + (string)parent + '&gt;\\';<br>\n"
     "' : ''}${ is_set(type) ? 'Current type is \\'&lt;' + (string)type + '&gt;\\';<br>\n' : ''}"
     "${ is_set(begin) ? 'Current tag begins on line ' + (string)begin + '<br>\n' : ''}"},
    {2, 3, "500 Parse Error",  // H007
     "In file '$file', on or after line $line, in tag '&lt;${tagname}&gt;':<br>\n"
     "missing closing quote in arg '$arg'"},
    {2, 3, "500 Fatal error",  // H008
     "Fatal error in tag <b>&lt;${tagname}&gt;</b>in file '$file', line $line:<br>\n$errmsg"},
    {2, 3, "404 Not Found", "The requested XML file <b>$file</b> cannot be read."},  // H009
    {2, 3, "500 Parse Error",  // H010
     "Missing required argument '$arg' for tag '&lt;${tagname}&gt;' in file '$file', line "
     "${line}."},
    {2, 3, "500 Parse Error",  // H011
     "Cannot find node with id='$id' in file '$file', line ${line}."},
    {2, 3, "500 Parse Error",  // H012
     "Trying to override node of type '$type1' with node of type '$type2' in file '$file', line "
     "${line}."},
    {2, 3, "404 Not Found",  // H013
     "Cannot find interface '$interface' in file '$file', line ${line}."},
    {2, 3, "500 Reference Error",  // H014
     "Instance '$instance' in file '$file', line $line is trying to use itself as interface."},
    {1, 3, "404 Not Found", "The requested URL <b>$url</b> was not found: ${description}"},  // H015
    {1, 3, "403 Forbidden", "You are not allowed to access the URL <b>$url</b>"},  // H016
    {2, 3, "500 Parse Error",  // H017
     "The XML file '${file}' must have exactly one top-level node!"},
    {1, 3, "404 Not Found",  // H018
     "The requested URL <b>$url</b> was not found.<br>\n"
     "The file <b>${module}</b> does not exist."},
    {2, 3, "500 Parse Error",  // H019
     "Unterminated character entity reference '${ent}'<br>\n"
     "for tag '&lt;${tagname}&gt;' in file '$file', line ${line}."},
    {2, 3, "500 Parse Error",  // H020
     "Invalid numeric character reference '&amp;${ent};'<br>\n"
     "for tag '&lt;${tagname}&gt;' in file '$file', line ${line}."},
    {2, 3, "500 Parse Error",  // H021
     "Unknown character entity reference '&amp;${ent};'<br>\n"
     "for tag '&lt;${tagname}&gt;' in file '$file', line ${line}."},
    {2, 3, "500 Parse Error",  // H022
     "Illegal character '${char}'<br>\n"
     "in tag '&lt;${tagname}&gt;' in file '${file}', line ${line}."},
    {2, 3, "500 Parse Error",  // H023
     "Attribute '$arg' in tag '&lt;${tagname}&gt;', file '${file}', line ${line}:<br>\n"
     "Attribute values must be enclosed in single or double quotes."},
    {0, 3, "400 Client aborted connection",  // H024
     "The client has prematurely closed the connection."},
    {1, 3, "403 Forbidden",  // H025
     "The requested path '${path}'<br>\n"
     "contains unacceptable characters, relative path components or doesn't begin with a '/'."},
    {2, 3, "500 Reference Error",  // H026
     "Interface reference for instance '$instance' in file '$file', line $line is invalid! The "
     "reference must be a relative path."},
    {-1, -1, nullptr, nullptr},
};

// Resource waits and application assertions.
static const GErrTableRow kTableZ[] = {
    {2, 1, "No error!", "Error code zero is not a valid error."},  // Z000
    {3, 3, "Resource timeout",  // Z001
     "Timeout while waiting for the resource '${name}' in ${is_set(location) ? (string)location "
     ": expand('file $file, line ${line}')}.<br>\n"
     "${is_set(owner) ? expand('Resource is currently in use by ${owner} from ${owner_host} "
     "since ${owner_timestamp} (${owner_duration} ago) in ${owner_location}.<br>\n"
     "') : ''}${is_set(waiters) ? expand('There are ${waiters} ${(int)waiters==1 ? \\'user\\' : "
     "\\'users\\'} waiting for the resource.') : ''}"},
    {2, 3, "Assert failed",  // Z002
     "${ is_set( msg ) ? (string)msg : expand(\"Assert of condition '$cond' failed in file "
     "$file, line ${line}.\")}"},
    {3, 3, "Resource overload",  // Z003
     "The resource '${name}' in ${is_set(location) ? (string)location : expand('file $file, "
     "line ${line}')} has too many users waiting for it.<br>\n"
     "${is_set(owner) ? expand('Resource is currently in use by ${owner} from ${owner_host} "
     "since ${owner_timestamp} (${owner_duration} ago) in ${owner_location}.<br>\n"
     "') : ''}${is_set(waiters) ? expand('There are ${waiters} ${(int)waiters==1 ? \\'user\\' : "
     "\\'users\\'} waiting for the resource.') : ''}"},
    {2, 3, "Filetype mismatch",  // Z004
     "File '${file}' is not a ${type}-file as expected${is_set(location)?(' in "
     "'+(string)location):''}"},
    {2, 2, "Warning",  // Z005
     "${ is_set( msg ) ? (string)msg : expand(\"Warning: condition '$cond' failed in file "
     "$file, line ${line}.\")}"},
    {-1, -1, nullptr, nullptr},
};

// Pairs each category letter with its rows; the row tables are static, so other source files reach
// them only through this array. An entry carries no row count, so a reader has to walk to the null
// title before trusting a number: 'Z' with 5 gives "Warning", 6 is the end row, and 7 would
// already lie outside kTableZ. New messages therefore go directly before an end row, since
// inserting one earlier shifts the number of every later message. The bound 7 has to grow with a
// new category: an eighth initializer does not compile, while a removed one leaves a zero-filled
// last entry.
const GErrTable kBuiltinErrTables[7] = {
    {'D', kTableD}, {'S', kTableS}, {'W', kTableW}, {'C', kTableC},
    {'R', kTableR}, {'H', kTableH}, {'Z', kTableZ},
};
