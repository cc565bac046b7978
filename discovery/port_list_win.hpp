#pragma once

#include <windows.h>

#include <string>
#include <vector>

// The serial ports as a registry key lists them: the string data of each of the key's
// values, in the order the registry enumerates them (REG_EXPAND_SZ is taken as it is,
// not expanded). False with the reason in `error` when the key or any value cannot be
// read. The tool reads HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM; the root and
// the path are parameters so that tests can point it at a key of their own.
bool listRegistrySerialPorts(HKEY root, const wchar_t* path, std::vector<std::string>& ports,
                             std::string& error);
