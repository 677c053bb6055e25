// An unhandled rejection with no listeners ends the run with code 1 and its report.
Promise.reject(new Error('nobody handles this'));
