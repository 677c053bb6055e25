console.log('worker says hello');
