// The headless program as a Windows service: started by the service
// manager, stopped by it (or by the system's shutdown) in order, as Ctrl+C
// stops it in a console.
#pragma once

#include <functional>
#include <string>

namespace halden {

// The service's name in the service manager (sc start HaldenApp).
inline constexpr wchar_t kWindowsServiceName[] = L"HaldenApp";

// Connects to the service manager, reports the service running while `run`
// (the headless program) runs on this thread, passes the manager's stop on
// to it and reports the service stopped with its status when it returns.
// Outside the service manager it runs nothing and returns 2 with `error`
// set.
int RunAsWindowsService(const std::function<int()>& run, std::string& error);

}  // namespace halden
