#!/bin/sh
# Signs a launcher package for the daemon's self-update: writes
# <package>.p7s, the detached CMS signature (DER) of the package's bytes,
# which the daemon verifies against the launcher's own trust store
# (trust.pem beside the daemon) before it hands the package on.
#
# Usage: packaging/sign-package.sh <package> <signer certificate (PEM)>
#            <signer key (PEM)> [<intermediate certificates (PEM)>]
#
# Serve <package>.p7s beside the package: the daemon fetches it from the
# package's URL with ".p7s" added to the path.
set -eu

if [ "$#" -lt 3 ] || [ "$#" -gt 4 ]; then
  echo "usage: $0 <package> <signer-cert.pem> <signer-key.pem> [<chain.pem>]" >&2
  exit 2
fi
package=$1
certificate=$2
key=$3
chain=${4:-}

[ -f "$package" ] || { echo "$0: no package [$package]" >&2; exit 1; }

if [ -n "$chain" ]; then
  openssl cms -sign -binary -in "$package" -signer "$certificate" -inkey "$key" -certfile "$chain" \
    -outform DER -out "$package.p7s.tmp"
else
  openssl cms -sign -binary -in "$package" -signer "$certificate" -inkey "$key" -outform DER \
    -out "$package.p7s.tmp"
fi
mv "$package.p7s.tmp" "$package.p7s"
echo "$package.p7s"
