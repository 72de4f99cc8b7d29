#!/bin/sh
# A wrapper in front of the real program, as libtool and launcher scripts are: it only execs.
exec "$@"
