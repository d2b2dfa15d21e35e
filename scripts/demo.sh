#!/usr/bin/env bash
# The main job on the bundled example. Takes the path of the built binary.
set -euo pipefail
bin=${1:?usage: demo.sh path/to/vessin}
"$bin" --help
"$bin" version
