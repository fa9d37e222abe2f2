#!/usr/bin/env bash
# Installs the npm packages of the browser test (puppeteer-core, which drives
# the system Chromium) from the committed package-lock.json, when they are
# missing or the lock file changed since the last install. Nothing downloads
# a browser.
set -euo pipefail

cd "$(dirname "$0")/../tests/browser"
export PUPPETEER_SKIP_DOWNLOAD=1
# npm keeps a copy of the lock it installed from; equal files mean nothing to do.
if [[ -f node_modules/.package-lock.json ]] &&
  node -e 'const a=require("./package-lock.json").packages,b=require("./node_modules/.package-lock.json").packages;
           for (const k of Object.keys(a)) if (k && (!b[k] || b[k].version !== a[k].version)) process.exit(1)'; then
  exit 0
fi
echo "browser_deps.sh: npm ci in tests/browser"
npm ci --no-audit --no-fund --loglevel=error
