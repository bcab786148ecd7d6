#!/bin/sh
# Sample game, build 2: shows how it was started.
echo "sample game build 2 started with: $*"
