#pragma once

namespace shell {

// Registers the `app` scheme (secure, CORS enabled). Must run before the QApplication exists.
void RegisterAppScheme();

inline constexpr char kAppOrigin[] = "app://localhost";

}  // namespace shell
