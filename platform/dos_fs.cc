// Placeholder; replaced by the real implementation.
#include "platform/dos_fs.h"
#include "frame/errors.h"

namespace calldesk {
DosFs::DosFs(std::string base_dir) : base_dir_(std::move(base_dir)) {}
std::string DosFs::Resolve(std::string_view name) const { return std::string(name); }
bool DosFs::Exists(std::string_view) const { return false; }
uint64_t DosFs::Length(std::string_view) const { RaiseError(kErrFileNotFound); }
std::string DosFs::ReadAll(std::string_view) const { RaiseError(kErrFileNotFound); }
std::unique_ptr<LineReader> DosFs::OpenForReading(std::string_view) const { RaiseError(kErrFileNotFound); }
void DosFs::Append(std::string_view, std::string_view) const {}
void DosFs::Overwrite(std::string_view, uint64_t, std::string_view) const {}
std::string DosFs::ReadAt(std::string_view, uint64_t, uint64_t) const { return {}; }
void DosFs::Truncate(std::string_view, uint64_t) const {}
void DosFs::Replace(std::string_view, std::string_view) const {}
void DosFs::Delete(std::string_view) const {}
int ErrorNumberFromErrno(int) { return kErrDeviceIo; }
}  // namespace calldesk
