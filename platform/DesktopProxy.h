// The proxies the desktop names for an address: its own proxy settings
// (GNOME's through GSettings, KDE's), a PAC file or WPAD, as libproxy reads
// them, the source Qt's system proxy uses too.
//
// Each answer is a proxy URL as libproxy gives it ("http://host:port",
// "socks5://user:pass@host:port", "direct://"), in the order they are to be
// tried; transfer::SystemProxyFromDesktop picks what libcurl can use. At most
// kMaxDesktopProxies answers of at most kMaxDesktopProxyLength bytes are kept;
// an empty list when libproxy cannot be had or answers nothing.
//
// Blocks: reading the settings may start libproxy's helper, a PAC file is
// fetched and run, WPAD asks DNS. Call it on a worker, never the UI thread.
// Any thread at once: one libproxy factory serves the process and is never
// destroyed, so a worker that outlives its window may still ask.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

inline constexpr std::size_t kMaxDesktopProxies = 16;
inline constexpr std::size_t kMaxDesktopProxyLength = 2048;

std::vector<std::string> DesktopProxiesFor(const std::string& url);

}  // namespace platform
