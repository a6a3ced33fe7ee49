#!/usr/bin/env bash
# Builds the front end into frontend/dist when its sources changed since the
# last build; installs its npm packages when the lock file changed.
set -euo pipefail
cd "$(dirname "$0")/../frontend"

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "正在安装前端依赖…" >&2
  npm ci --no-audit --no-fund --loglevel=error
fi

stamp=dist/build-id.json
if [ -f "$stamp" ] && [ -z "$(find src index.html vite.config.ts tsconfig.json package.json package-lock.json \
      tailwind.config.js postcss.config.js \
      -newer "$stamp" -print -quit 2>/dev/null)" ]; then
  exit 0
fi
echo "正在构建前端…" >&2
npm run --silent build >/dev/null
