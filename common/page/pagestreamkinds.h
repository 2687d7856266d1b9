// The page layer's kinds of application data records, which it registers
// with the cache's reader of application data files.
#pragma once

// Registers every kind of the table (pagestreamkinds.cpp); repeating it
// changes nothing.
void RegisterPageStreamKinds();
