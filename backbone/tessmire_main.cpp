// Tessmire: the per-user helper of the launcher daemon (backbone_entry.h).
#include "backbone/backbone_entry.h"

int main() { return BackboneEntry::Main(); }
