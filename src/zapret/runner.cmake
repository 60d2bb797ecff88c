# Strategies, the runner and its process layer, the controller.
