#!/bin/sh
# Sample game, build 1: shows how it was started.
echo "sample game build 1 started with: $*"
