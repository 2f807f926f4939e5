# The Debian packages the build needs, sourced by test.sh and demo.sh: a
# missing one is installed when running as root, else named and the script stops.
# package : a file that shows it is installed
needs=(
  "cmake:/usr/bin/cmake"
  "g++:/usr/bin/g++"
  "libgtest-dev:/usr/include/gtest/gtest.h"
  "libgmock-dev:/usr/include/gmock/gmock.h"
  "libpcre2-dev:/usr/include/pcre2posix.h"
  "locales:/usr/share/i18n/locales/de_DE"
  "zlib1g-dev:/usr/include/zlib.h"
)
missing=()
for need in "${needs[@]}"; do
  pkg=${need%%:*}; file=${need#*:}
  [ -e "$file" ] || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq || true
    apt-get install -y -qq "${missing[@]}" </dev/null
  else
    echo "missing Debian packages: ${missing[*]} (install them, e.g. apt-get install ${missing[*]})" >&2
    exit 1
  fi
fi

