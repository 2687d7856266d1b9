<?php
// The PHP side of the main road of bench/internal.sh: imports every file of
// a folder as a row of the example application's SQLite database, as its
// page import.zml does for each file the service posts (name, modification
// time, retry count 0 and the bytes bound, a transaction per file), with a
// PDO connection and a statement prepared once, and deletes each file
// imported, as the service deletes what the page accepted. Writes the CPU
// seconds (getrusage) and the wall seconds of the work.
//
//   php8.2 bench/import_files.php FOLDER DATABASE
[, $folder, $database] = $argv;
$db = new PDO('sqlite:' . $database, null, null, [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
$db->exec('PRAGMA busy_timeout = 5000');
$db->exec('PRAGMA journal_mode = WAL');
$insert = $db->prepare('INSERT INTO imported (name, mtime, retry, data) VALUES (?, ?, ?, ?)');

function cpu() {
  $u = getrusage();
  return $u['ru_utime.tv_sec'] + $u['ru_utime.tv_usec'] / 1e6 + $u['ru_stime.tv_sec'] + $u['ru_stime.tv_usec'] / 1e6;
}

$wall = hrtime(true);
$start = cpu();
foreach (scandir($folder) as $name) {
  $path = $folder . '/' . $name;
  if (!is_file($path)) continue;
  $data = file_get_contents($path);
  $db->beginTransaction();
  $insert->bindValue(1, $name);
  $insert->bindValue(2, date('Y-m-d H:i:s', filemtime($path)));
  $insert->bindValue(3, 0, PDO::PARAM_INT);
  $insert->bindValue(4, $data, PDO::PARAM_LOB);
  $insert->execute();
  $db->commit();
  unlink($path);
}
printf("%.6f %.6f\n", cpu() - $start, (hrtime(true) - $wall) / 1e9);
