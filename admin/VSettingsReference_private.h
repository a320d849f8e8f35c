#pragma once
// The settings files the reference describes outside VSettingsReference_Files.cpp, which
// puts them into the document's order. Included only by the VSettingsReference files.

#include <vector>

#include "admin/VSettingsReference.h"

// Settings/SMTP.settings, LOCAL, POP, IMAP, PWD, SIEVE and HTTP, then the Listener
// dictionary, appended to `files` in that order.
void AddModuleSettingsFiles(std::vector<VSettingsFileReference>& files);

// The domains' and then the accounts' settings files, appended to `files`.
void AddAccountSettingsFiles(std::vector<VSettingsFileReference>& files);
