// The Windows service control manager: registering the program as a service of its own virtual
// account with recovery actions and a log source, and running under the manager as that service.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "common/base/process_log.h"
#include "common/platform/executable_folder.h"
#include "common/platform/system_service.h"
#include "common/platform/windows_text.h"

namespace pv {
namespace {

// The informational message "%1" of the program's message table (agent/event_messages.mc).
constexpr DWORD kLogLineMessage = 0x40000001;
// A start that makes its key and hashes its password takes seconds: the manager is told to wait
// this long between two progress reports, and gets one every kProgressEvery while it waits.
constexpr DWORD kStartWaitHintMs = 20000;
constexpr auto kProgressEvery = std::chrono::seconds(2);
constexpr DWORD kStopWaitHintMs = 30000;

Error callError(const char* call, DWORD err) {
  ErrorKind kind = err == ERROR_SERVICE_DOES_NOT_EXIST ? ErrorKind::kMissing
                   : err == ERROR_ACCESS_DENIED        ? ErrorKind::kDenied
                                                       : ErrorKind::kFailed;
  return Error{std::string(call) + ": " + SystemErrorText(err), kind};
}

struct ServiceHandle {
  SC_HANDLE h = nullptr;
  ~ServiceHandle() {
    if (h) CloseServiceHandle(h);
  }
};

std::wstring eventSourceKey(const std::wstring& name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name;
}

// A command-line argument quoted as CommandLineToArgvW reads it back.
std::wstring commandLineArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

Result<std::wstring> modulePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return callError("GetModuleFileName", GetLastError());
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// The arguments of a registered service's command line, each after a blank, as registered.
Result<std::wstring> registeredArguments(SC_HANDLE service) {
  DWORD size = 0;
  QueryServiceConfigW(service, nullptr, 0, &size);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[size ? size : 1]);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.get());
  if (!QueryServiceConfigW(service, config, size, &size)) return callError("QueryServiceConfig", GetLastError());
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(config->lpBinaryPathName, &count);
  if (!argv) return callError("CommandLineToArgv", GetLastError());
  std::wstring out;
  for (int i = 1; i < count; ++i) out += L" " + commandLineArg(argv[i]);
  LocalFree(argv);
  return out;
}

Status registerEventSource(const std::wstring& name, const std::wstring& messageFile) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, eventSourceKey(name).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                               nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return callError("RegCreateKeyEx (event log source)", static_cast<DWORD>(rc));
  DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(messageFile.c_str()),
                      static_cast<DWORD>((messageFile.size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS)
    rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return callError("RegSetValueEx (event log source)", static_cast<DWORD>(rc));
  return {};
}

// The executable's folder: administrators and SYSTEM in full, inherited by everything in it; the
// service account may read and run everything, and add files and folders to the folder itself,
// which it then owns in full (CREATOR OWNER). Nobody else has access; the list is protected from
// the parent's. The program, installed by an administrator, is thus never the service's to
// replace: that would take DELETE on it or on the folder's children, which it has not.
Status restrictFolder(const std::filesystem::path& folder, const std::string& serviceSid) {
  const std::wstring sid = WideFromUtf8(serviceSid);
  const std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;" + sid + L")(A;;0x6;;;" + sid +
                            L")(A;OICIIO;FA;;;CO)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return callError("ConvertStringSecurityDescriptorToSecurityDescriptor", GetLastError());
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring path = folder.native();
  DWORD rc = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   dacl, nullptr);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return callError("SetNamedSecurityInfo (program folder)", rc);
  return {};
}

// Restarts after 5 s, 30 s and 60 s; the count of failures starts again after a day without one.
Status configureService(SC_HANDLE service, const ServiceSpec& spec) {
  std::wstring description = WideFromUtf8(spec.description);
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &desc))
    return callError("ChangeServiceConfig2 (description)", GetLastError());
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
    return callError("ChangeServiceConfig2 (failure actions)", GetLastError());
  // A start that fails and stops with an error counts as a failure too, not only a crash.
  // Every Windows since Vista knows the two settings below; a service manager that does not (Wine's
  // knows neither) is said so in the log, and the service works without them.
  SERVICE_FAILURE_ACTIONS_FLAG onErrors{TRUE};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onErrors)) {
    if (GetLastError() != ERROR_INVALID_LEVEL) return callError("ChangeServiceConfig2 (failure actions flag)", GetLastError());
    Log("The service manager has no failure actions flag: only a crash restarts the service");
  }
  SERVICE_SID_INFO sidInfo{SERVICE_SID_TYPE_UNRESTRICTED};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_SERVICE_SID_INFO, &sidInfo)) {
    if (GetLastError() != ERROR_INVALID_LEVEL) return callError("ChangeServiceConfig2 (service SID)", GetLastError());
    Log("The service manager has no service SID setting: left as it is");
  }
  return {};
}

// The running service: its status as last reported, the stop request's target, the log source.
struct RunningService {
  std::wstring name;
  const std::function<int()>* body = nullptr;
  SERVICE_STATUS_HANDLE handle = nullptr;
  HANDLE eventSource = nullptr;
  std::mutex mu;
  std::condition_variable changed;
  SERVICE_STATUS status{};
  std::function<void()> stop;
  bool stopRequested = false;

  // Reports a state; call with mu held.
  void report(DWORD state, DWORD accepted = 0, DWORD waitHint = 0, DWORD exitCode = NO_ERROR, DWORD specific = 0) {
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = accepted;
    status.dwWin32ExitCode = exitCode;
    status.dwServiceSpecificExitCode = specific;
    status.dwWaitHint = waitHint;
    status.dwCheckPoint = (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ? status.dwCheckPoint + 1 : 0;
    SetServiceStatus(handle, &status);
    changed.notify_all();
  }
};

// Lives until the process ends: the manager's threads, the log sink and the exit handler use it.
RunningService* gService = nullptr;

void eventLogSink(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::wstring text = WideFromUtf8(std::string(line));
  const wchar_t* strings[1] = {text.c_str()};
  ReportEventW(gService->eventSource, EVENTLOG_INFORMATION_TYPE, 0, kLogLineMessage, nullptr, 1, 0, strings, nullptr);
}

// A process that ends without having reported its stop (a fatal start-up error, exit status 1)
// tells the manager it failed, so that the recovery actions restart it.
void reportFailureAtExit() {
  std::lock_guard lock(gService->mu);
  if (gService->status.dwCurrentState != SERVICE_STOPPED)
    gService->report(SERVICE_STOPPED, 0, 0, ERROR_SERVICE_SPECIFIC_ERROR, 1);
}

DWORD WINAPI controlHandler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      std::lock_guard lock(gService->mu);
      if (gService->stopRequested || !gService->stop) return NO_ERROR;
      gService->stopRequested = true;
      gService->report(SERVICE_STOP_PENDING, 0, kStopWaitHintMs);
      // The stop may wait for open connections; the manager wants its answer at once.
      try {
        std::thread(gService->stop).detach();
      } catch (const std::system_error&) {
        gService->stop();
      }
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  RunningService& svc = *gService;
  svc.handle = RegisterServiceCtrlHandlerExW(svc.name.c_str(), controlHandler, nullptr);
  if (!svc.handle) return;
  {
    std::lock_guard lock(svc.mu);
    svc.report(SERVICE_START_PENDING, 0, kStartWaitHintMs);
  }
  // Progress reports while the start is pending, so that a slow first start is not taken for a
  // hung one. Detached: it only ever touches the service record, which outlives it.
  try {
    std::thread([] {
      std::unique_lock lock(gService->mu);
      while (gService->status.dwCurrentState == SERVICE_START_PENDING) {
        if (!gService->changed.wait_for(lock, kProgressEvery, [] {
              return gService->status.dwCurrentState != SERVICE_START_PENDING;
            })) {
          gService->report(SERVICE_START_PENDING, 0, kStartWaitHintMs);
        }
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without progress reports the wait hint alone covers the start.
  }
  svc.eventSource = RegisterEventSourceW(nullptr, svc.name.c_str());
  if (svc.eventSource) SetLogSink(eventLogSink);
  std::atexit(reportFailureAtExit);
  // The program's state (certificate, key, served files) lives beside it, not in System32.
  auto folder = ExecutableFolder();
  if (!folder.ok()) Fatal("Unable to find the folder of the executable:" + folder.message());
  if (!SetCurrentDirectoryW(folder->c_str()))
    Fatal("Unable to enter the folder of the executable:" + SystemErrorText(GetLastError()));
  int status = (*svc.body)();
  std::lock_guard lock(svc.mu);
  svc.report(SERVICE_STOPPED, 0, 0, status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR,
             static_cast<DWORD>(status));
}

// Whether the parent process is the service manager (services.exe), as for every service it
// starts. The dispatcher call alone would tell too, but under Wine it fails only after a 10-second
// wait for the manager's pipe; this look at the process list spares consoles that wait.
bool startedByServiceManager() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return true;  // cannot tell: ask the dispatcher
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  std::wstring parentName;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  // Two passes: the parent may be listed before this process.
  for (int pass = 0; pass < 2; ++pass) {
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
      if (pass == 0 && entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
      if (pass == 1 && entry.th32ProcessID == parent) parentName = entry.szExeFile;
    }
  }
  CloseHandle(snapshot);
  return _wcsicmp(parentName.c_str(), L"services.exe") == 0;
}

}  // namespace

void AddServiceFlags(FlagSet& flags, ServiceCommands* out) {
  flags.Bool("install", "Register this program as a Windows service (as an administrator), then exit",
             &out->install);
  flags.Bool("uninstall", "Stop and remove the Windows service, then exit", &out->uninstall);
}

Status InstallService(const ServiceSpec& spec) {
  auto exe = modulePath();
  if (!exe.ok()) return exe.error();
  auto sid = ServiceSid(spec.name);
  if (!sid.ok()) return sid.error();
  auto folder = ExecutableFolder();
  if (!folder.ok()) return folder.error();
  std::wstring commandLine = commandLineArg(*exe);
  for (const std::string& a : spec.arguments) commandLine += L" " + commandLineArg(WideFromUtf8(a));
  const std::wstring name = WideFromUtf8(spec.name), display = WideFromUtf8(spec.displayName);
  const std::wstring account = L"NT SERVICE\\" + name;

  ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)};
  if (!manager.h) return callError("OpenSCManager", GetLastError());
  ServiceHandle service{CreateServiceW(manager.h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       commandLine.c_str(), nullptr, nullptr, nullptr, account.c_str(), nullptr)};
  if (!service.h) {
    DWORD err = GetLastError();
    if (err != ERROR_SERVICE_EXISTS) return callError("CreateService", err);
    // Installed before (an upgrade): the same registration, with this program's path.
    service.h = OpenServiceW(manager.h, name.c_str(), SERVICE_ALL_ACCESS);
    if (!service.h) return callError("OpenService", GetLastError());
    if (spec.keepArguments) {
      auto registered = registeredArguments(service.h);
      if (!registered.ok()) return registered.error();
      commandLine = commandLineArg(*exe) + *registered;
    }
    if (!ChangeServiceConfigW(service.h, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              commandLine.c_str(), nullptr, nullptr, nullptr, account.c_str(), nullptr,
                              display.c_str()))
      return callError("ChangeServiceConfig", GetLastError());
  }
  if (Status s = configureService(service.h, spec); !s.ok()) return s;
  if (Status s = registerEventSource(name, *exe); !s.ok()) return s;
  return restrictFolder(*folder, *sid);
}

Status UninstallService(const std::string& name) {
  const std::wstring wide = WideFromUtf8(name);
  ServiceHandle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!manager.h) return callError("OpenSCManager", GetLastError());
  ServiceHandle service{OpenServiceW(manager.h, wide.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)};
  if (!service.h) return callError("OpenService", GetLastError());
  SERVICE_STATUS status{};
  if (ControlService(service.h, SERVICE_CONTROL_STOP, &status)) {
    for (int i = 0; i < 300 && status.dwCurrentState != SERVICE_STOPPED; ++i) {
      Sleep(100);
      if (!QueryServiceStatus(service.h, &status)) break;
    }
  }
  if (!DeleteService(service.h) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
    return callError("DeleteService", GetLastError());
  LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventSourceKey(wide).c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
    return callError("RegDeleteKey (event log source)", static_cast<DWORD>(rc));
  return {};
}

int RunAsServiceOrConsole(const std::string& name, const std::function<int()>& body) {
  if (!startedByServiceManager()) return body();
  gService = new RunningService;
  gService->name = WideFromUtf8(name);
  gService->body = &body;
  SERVICE_TABLE_ENTRYW table[] = {{gService->name.data(), serviceMain}, {nullptr, nullptr}};
  // Returns once the service has stopped; fails at once when no service manager started us.
  if (StartServiceCtrlDispatcherW(table)) return static_cast<int>(gService->status.dwServiceSpecificExitCode);
  delete gService;
  gService = nullptr;
  return body();
}

void ServiceRunning(std::function<void()> stop) {
  if (!gService || !gService->handle) return;
  std::lock_guard lock(gService->mu);
  gService->stop = std::move(stop);
  gService->report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
}

}  // namespace pv
