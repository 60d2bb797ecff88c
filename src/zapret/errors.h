// Errors of the bypass manager with fixed texts, compared by identity (err.Is) through any wrapping;
// the application core turns each into its own sentence for the person.
#pragma once

#include "base/error.h"

namespace vantrel::zapret {

// No bypass build is installed (or its record points at nothing usable).
inline const base::Error kErrNotInstalled = base::Error::New("zapret: обход DPI не установлен");
// The tracked repository has no usable latest release: a draft or pre-release, no version, or no
// ZIP archive among its assets.
inline const base::Error kErrNoRelease = base::Error::New("zapret: выпуск не найден");
// A downloaded release archive does not match the published SHA-256 digest.
inline const base::Error kErrChecksumMismatch = base::Error::New("zapret: отпечаток скачанного архива не совпал");
// The asked strategy is not among the installed ones, or its batch file is gone; callers wrap it
// with the strategy ID ("%w: %s").
inline const base::Error kErrStrategyNotFound = base::Error::New("zapret: стратегия не найдена");

}  // namespace vantrel::zapret
