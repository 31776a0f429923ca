// Which of the two plug-in variants this build is. The alternate variant is
// the same tree compiled with MORVANE_VARIANT_ALTERNATE=1.
#ifndef MORVANE_HOST_VARIANT_H
#define MORVANE_HOST_VARIANT_H

#ifndef MORVANE_VARIANT_ALTERNATE
#define MORVANE_VARIANT_ALTERNATE 0
#endif

namespace morvane {
constexpr bool kAlternateVariant = MORVANE_VARIANT_ALTERNATE != 0;
}

#endif
