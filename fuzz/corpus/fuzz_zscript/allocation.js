var a = [];
for (;;) a.push(new Array(1000).join('x'));