#!/nonexistent/interpreter -x
exit 0
