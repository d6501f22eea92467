// Checking who may read a file, on every platform.
#pragma once

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>

#include <memory>
#else
#include <sys/stat.h>
#endif

namespace pv::test {

#ifdef _WIN32
// Whether files keep the access lists they are given. Wine keeps none on a Linux file system: it
// turns them into permission bits as best it can and reports lists made up from those bits.
inline bool AccessListsKept() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
}

// Whether the file's access list is its own (not inherited) and grants the current user, SYSTEM
// and Administrators alone (the three who may read a private file on Windows).
inline bool OwnerOnly(const std::filesystem::path& p) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool ok = GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED) && dacl &&
            dacl->AceCount == 3;
  HANDLE token = nullptr;
  std::unique_ptr<unsigned char[]> info;
  if (ok && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    info.reset(new unsigned char[size ? size : 1]);
    ok = GetTokenInformation(token, TokenUser, info.get(), size, &size);
    CloseHandle(token);
  } else {
    ok = false;
  }
  unsigned char system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
  DWORD systemSize = sizeof system, adminsSize = sizeof admins;
  ok = ok && CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize) &&
       CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &adminsSize);
  PSID expected[3] = {ok ? reinterpret_cast<TOKEN_USER*>(info.get())->User.Sid : nullptr, system, admins};
  for (DWORD i = 0; ok && i < 3; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ok = GetAce(dacl, i, reinterpret_cast<void**>(&ace)) && ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
         EqualSid(expected[i], &ace->SidStart);
  }
  LocalFree(sd);
  return ok;
}
#else
inline bool AccessListsKept() { return true; }

// Whether no one but the owner has any permission bit.
inline bool OwnerOnly(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & 077) == 0;
}
#endif

}  // namespace pv::test
