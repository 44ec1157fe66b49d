// The public key that check mode verifies manifests with: the PEM text of the
// RSA key whose private half signs the media this build accepts. The build
// writes its definition (see keys.cmake); no key text lives in the sources.
#pragma once

#include <string_view>

std::string_view ZYLInsMediaCheckerBuiltInPublicKey();
