#!/usr/bin/env bash
# Installs the npm packages of the Node-driven tests exactly as their
# committed lock files say: tests/browser (puppeteer-core, which drives the
# system Chromium; nothing downloads a browser) and tests/openapi (the API
# description's linter and schema validator). A folder is installed again
# only when its lock file changed since the last install.
set -euo pipefail

export PUPPETEER_SKIP_DOWNLOAD=1
root=$(cd "$(dirname "$0")/.." && pwd)
for dir in tests/browser tests/openapi; do
  if ! cmp -s "$root/$dir/package-lock.json" "$root/$dir/node_modules/.installed-lock.json"; then
    echo "npm_deps.sh: npm ci in $dir"
    (cd "$root/$dir" && npm ci --no-audit --no-fund --loglevel=error &&
      cp package-lock.json node_modules/.installed-lock.json)
  fi
done
