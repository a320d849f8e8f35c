#pragma once
// Shared by the VTLSCertificates files only.

#include <mutex>
#include <string>
#include <string_view>

#include "core/VStatus.h"
#include "net/VTLSCertificateSet.h"
#include "net/VTLSCertificates.h"

// Serialises the changes of the set (install, remove, stored files loaded, renewal times)
// with the files they write. Taken after VTLSContext's reloadLock, before the set's own lock.
std::mutex& CertificateChangeLock();
// Makes `set` the one handshakes choose from.
void ReplaceCertificateSet(VTLSCertificateSet set);

// ---- Store (VTLSCertificates_Store.cpp) ----------------------------------------------------

// Settings/Certificates.
std::string StoredCertificatesFolder();
// The entry for a pair that is to be kept under `name` (NormalName form): the pair loads
// (VTLSContext_PEM.cpp), is valid now and the certificate names `name`. Nothing is logged.
VResult<VTLSCertificateSet::Entry> CheckedEntry(const std::string& name, std::string_view chainPem,
                                                std::string_view keyPem, VCertificateSource source);
// Writes the pair's two files, the key first, each replaced atomically with mode 0600.
VStatus StoreCertificateFiles(const std::string& name, std::string_view chainPem,
                              std::string_view keyPem, VCertificateSource source);
// Deletes the pair's two files; a missing one is no error.
VStatus RemoveCertificateFiles(const std::string& name);
