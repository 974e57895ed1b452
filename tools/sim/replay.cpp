// replay: to come
