// Windows file-system seam: whole-file reads, atomic replacement (temporary file written through
// to disk, then MoveFileExW over the target with write-through), removal of stale temporaries and
// keeping files aside. A mode without group and other bits (0600) becomes an access list that
// grants full access to the file's owner, SYSTEM and Administrators alone, inherited from nothing:
// administrators are the ones who edit config.json on Windows.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "common/platform/config_file.h"
#include "common/platform/windows_text.h"

namespace pv {
namespace {

Error sysError(const char* op, const std::filesystem::path& p, DWORD err) {
  ErrorKind kind = (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) ? ErrorKind::kMissing
                   : err == ERROR_ACCESS_DENIED                                 ? ErrorKind::kDenied
                                                                                : ErrorKind::kFailed;
  return Error{std::string(op) + " " + PathUtf8(p) + ": " + SystemErrorText(err), kind};
}

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() { close(); }
  bool close() {
    bool ok = true;
    if (h != INVALID_HANDLE_VALUE) ok = CloseHandle(h) != 0;
    h = INVALID_HANDLE_VALUE;
    return ok;
  }
};

bool ownerOnly(unsigned mode) { return (mode & 077) == 0; }

// A security descriptor whose protected DACL grants the current user, SYSTEM and Administrators
// alone full access.
struct OwnerOnlyDescriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~OwnerOnlyDescriptor() {
    if (sd) LocalFree(sd);
  }
};

bool makeOwnerOnly(OwnerOnlyDescriptor& out) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<unsigned char[]> info(new unsigned char[size ? size : 1]);
  bool ok = GetTokenInformation(token, TokenUser, info.get(), size, &size) != 0;
  CloseHandle(token);
  if (!ok) return false;
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.get())->User.Sid, &sid)) return false;
  std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")(A;;FA;;;SY)(A;;FA;;;BA)";
  LocalFree(sid);
  return ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &out.sd, nullptr) != 0;
}

Status writeAll(HANDLE h, std::string_view data, const std::filesystem::path& p) {
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(h, data.data(), chunk, &written, nullptr)) return sysError("write", p, GetLastError());
    data.remove_prefix(written);
  }
  return {};
}

// Opens `p` for writing with the owner-only ACL when the mode asks for it.
HANDLE createForWrite(const std::filesystem::path& p, DWORD disposition, DWORD flags,
                      const OwnerOnlyDescriptor& desc) {
  SECURITY_ATTRIBUTES sa{sizeof sa, desc.sd, FALSE};
  return CreateFileW(p.c_str(), GENERIC_WRITE | WRITE_DAC, 0, desc.sd ? &sa : nullptr, disposition, flags, nullptr);
}

}  // namespace

Result<std::string> ReadWholeFile(const std::filesystem::path& p) {
  Handle f{CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return sysError("open", p, GetLastError());
  std::string content;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.h, buf, sizeof buf, &n, nullptr)) return sysError("read", p, GetLastError());
    if (n == 0) break;
    content.append(buf, n);
  }
  return content;
}

Result<StagedFile> StageFile(const std::filesystem::path& p, std::string_view content, unsigned mode, ModeRule) {
  // Windows has no process mask: a mode without group and other bits becomes the private ACL,
  // any other mode leaves the folder's inherited access, whichever rule is asked for.
  OwnerOnlyDescriptor desc;
  if (ownerOnly(mode) && !makeOwnerOnly(desc)) return sysError("make owner-only access for", p, GetLastError());
  StagedFile staged{{}, p};
  Handle f;
  for (int tries = 0; tries < 100 && f.h == INVALID_HANDLE_VALUE; ++tries) {
    staged.temp = TemporaryNameFor(p);
    f.h = createForWrite(staged.temp, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, desc);
    if (f.h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (f.h == INVALID_HANDLE_VALUE) return sysError("create temporary file for", p, GetLastError());
  auto fail = [&](Error e) -> Result<StagedFile> {
    f.close();
    DeleteFileW(staged.temp.c_str());
    return e;
  };
  if (Status s = writeAll(f.h, content, staged.temp); !s.ok()) return fail(s.error());
  if (!FlushFileBuffers(f.h)) return fail(sysError("sync", staged.temp, GetLastError()));
  if (!f.close()) return fail(sysError("close", staged.temp, GetLastError()));
  return staged;
}

void SyncFolder(const std::filesystem::path&) {}  // MOVEFILE_WRITE_THROUGH made the rename durable

Status CommitStaged(const StagedFile& f, FolderSync) {
  // MoveFileExW keeps the new file's own ACL; ReplaceFileW would carry the old file's over it.
  if (!MoveFileExW(f.temp.c_str(), f.final.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error e = sysError("rename", f.temp, GetLastError());
    DeleteFileW(f.temp.c_str());
    return e;
  }
  return {};
}

void DiscardStaged(const StagedFile& f) { DeleteFileW(f.temp.c_str()); }

Status RemoveFile(const std::filesystem::path& p) {
  if (!DeleteFileW(p.c_str())) {
    DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return sysError("remove", p, err);
  }
  return {};
}

Result<std::filesystem::path> KeepAside(const std::filesystem::path& p) {
  std::filesystem::path target = p.native() + L".invalid";
  for (int n = 1; !MoveFileExW(p.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH); ++n) {
    DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) return sysError("rename", p, err);
    target = p.native() + L".invalid." + std::to_wstring(n);
  }
  return target;
}

}  // namespace pv
