# Debian packages the build, the tests and the service need; sourced by the
# scripts, which install what is missing (as root).
FENNOR_BUILD_PACKAGES="build-essential cmake ninja-build ccache pkg-config lld libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev libpcre3-dev libssl-dev libcurl4-openssl-dev libblkid-dev libpcsclite-dev unixodbc-dev libxml2-dev libxslt1-dev libpam0g-dev libidn-dev libgd-dev libfreetype-dev libpng-dev libfontconfig-dev flex libfl-dev bison tzdata openssl gzip coreutils python3 curl libexif-dev libminizip-dev libmbedtls-dev libldap-dev duktape-dev"
FENNOR_FUZZ_PACKAGES="clang libclang-rt-dev"
# What only the tests need: the FTP server and the authenticating proxy they
# run on 127.0.0.1, valgrind for the memory check of the release tests, and
# Info-ZIP's unzip and zip, which judge the archives the writer makes and
# stand beside it in its benchmark; ImageMagick and exiftool, which judge
# the images the image built-ins make and write the EXIF data they read;
# aiosmtpd, the mail server the mail built-in sends to; xsltproc, whose
# output the stylesheet transforms are compared with; slapd, the directory
# server of the directory-object tests, and ldap-utils, the independent
# client that checks what they changed.
FENNOR_TEST_PACKAGES="python3-pyftpdlib tinyproxy valgrind unzip zip imagemagick libimage-exiftool-perl python3-aiosmtpd xsltproc slapd ldap-utils"
# What the service runs: the eject program for removable volumes,
# rrdtool for the engine's statistics database, the fonts (with
# fontconfig, which lists them) of its graphs and of the generated button
# images, and the example application's database: the ODBC driver manager,
# the SQLite driver and the sqlite3 program that makes the database.
FENNOR_RUN_PACKAGES="eject libidn12 rrdtool fonts-dejavu-core fontconfig unixodbc libsqliteodbc sqlite3"
# The smart-card tests: a pcscd of their own with the virtual reader of
# vsmartcard-vpcd, and virtual tachograph cards on python3-virtualsmartcard
# (which imports pycryptodome).
FENNOR_SCARD_TEST_PACKAGES="pcscd vsmartcard-vpcd python3-virtualsmartcard python3-pycryptodome"
# The delivery benchmark: real HTTP and FTP servers of its own on
# 127.0.0.1; the loop benchmark: the PHP command line, which it runs the
# same loop in for comparison; the database page benchmark: PHP's PDO
# drivers for SQLite and PostgreSQL; the XML benchmark: PHP's XML parser;
# the db_execute and record benchmarks: PHP's ODBC functions;
# the image benchmark: PHP's gd module; the XSLT benchmark: xsltproc; the
# directory benchmark: PHP's LDAP functions; the read benchmark: the sqlite3
# library's headers, whose own read loop is the floor of the SQLite rows.
FENNOR_BENCH_PACKAGES="nginx-light vsftpd php8.2-cli php8.2-xml php8.2-sqlite3 php8.2-pgsql php8.2-odbc php8.2-gd xsltproc php8.2-ldap libsqlite3-dev"
# The removable-volume tests: vfat images made by mkfs.vfat.
FENNOR_VOLUME_TEST_PACKAGES="dosfstools"
# The database tests: the ODBC driver manager, the SQLite and PostgreSQL
# drivers and a PostgreSQL 15 server of their own.
FENNOR_DB_TEST_PACKAGES="unixodbc odbc-postgresql libsqliteodbc postgresql-15 postgresql-client-15"

# install_missing PACKAGE... - apt-get installs the packages not yet present.
install_missing() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages: ${missing[*]} (run as root to install them)" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # Servers the tests run privately (slapd, PostgreSQL) must not start as
  # system services on install: a policy that refuses every start stands
  # while apt-get runs, unless the machine has one of its own.
  local own_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    own_policy=1
  fi
  local status=0
  apt-get install -y -q "${missing[@]}" || status=$?
  [ "$own_policy" -eq 0 ] || rm -f /usr/sbin/policy-rc.d
  return "$status"
}
