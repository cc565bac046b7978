#include "app/options.hpp"

// Placeholder until the full parser lands: the defaults only.
Options parseOptions(int, char**) { return {}; }
