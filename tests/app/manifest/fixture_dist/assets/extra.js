console.log("second script");
