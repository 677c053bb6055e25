// Without a "warning" listener a warning goes to standard error, once per text.
process.emitWarning('careful');
process.emitWarning('careful');
process.emitWarning('careful', 'DeprecationWarning');
