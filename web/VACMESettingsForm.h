#pragma once
// The ACME part of the "General" settings page: the CA's directory, the contact, the
// challenge, the trust file, the key type and whether renewals keep the key. Read and shown
// through the form table of web/VSettingsForm; checked by VACMERenewal::ParseSettings.

#include <optional>

#include "acme/VACMERenewal.h"
#include "web/VTemplate.h"

class VWebStream;

// The ACME settings with the submitted fields on top of those in force; nullopt when one is
// not acceptable.
std::optional<VACMERenewal::Settings> ReadACMEForm(const VWebStream& stream);
// Fills the page's ACME controls (^a ^c ^h ^r ^k ^u) from the settings in force.
void FillACMEForm(VTemplate& page);
