#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace platform {

// The ANSI code page of the system: GBK (code page 936) for this product.
QString FromAnsi(std::string_view bytes);
std::string ToAnsi(const QString& text);

// C's atoi: optional blanks, an optional sign, then leading decimal digits; anything else
// gives 0. Saturates instead of overflowing.
int Atoi(std::string_view text);

} // namespace platform
